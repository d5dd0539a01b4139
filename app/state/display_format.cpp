/*
 * Turns byte counts, times and speeds into the short texts the screens show. Both fmtBytes
 * overloads handle values below 1024 themselves and pass the rest to one scaling helper, and
 * fmtRate builds on the real-number overload. The functions keep no state.
 */
#include "display_format.h"

#include <QDateTime>

#include <array>
#include <charconv>
#include <cmath>

namespace kavro {
namespace {

const QString kDash = QStringLiteral("\u2014");

// Expects at least 1024 bytes, as the first division is unconditional. It stops at TB, so larger
// values just grow in number. Decimals shrink as the number grows: 1536 gives "1.50 KB", 10240
// "10.0 KB" and 102400 "100 KB".
QString scaled(double v) {
  static constexpr std::array<const char*, 4> units = {"KB", "MB", "GB", "TB"};
  v /= 1024;
  size_t unit = 0;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  const int decimals = v < 10 ? 2 : v < 100 ? 1 : 0;
  return QString::number(v, 'f', decimals) + u' ' + QLatin1String(units[unit]);
}

}  // namespace

QString fmtBytes(qint64 n) {
  if (n < 1024) return QString::number(n) + QStringLiteral(" B");
  return scaled(static_cast<double>(n));
}

QString fmtBytes(double n) {
  if (n < 1024) {
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), n);
    QString text = QString::fromLatin1(buffer.data(), end - buffer.data());
    if (std::isfinite(n) && n == std::trunc(n) && !text.contains(u'e')) text += QStringLiteral(".0");
    return text + QStringLiteral(" B");
  }
  return scaled(n);
}

QString fmtExpiry(const Timestamp& t, const Timestamp& now) {
  const qint64 d = t.usecs - now.usecs;
  if (d < 0) return QStringLiteral("expired");
  const qint64 minutes = d / 60'000'000;
  // Days are rounded while hours and minutes are cut: 36 hours is 2160 minutes, 1.5 days, and
  // prints "in 2 days"; one minute less rounds to 1 and prints "in 35 hours".
  const auto days = static_cast<qint64>(std::round(static_cast<double>(minutes) / 1440.0));
  if (days >= 2) return QStringLiteral("in %1 days").arg(days);
  const qint64 hours = d / 3'600'000'000;
  if (hours >= 2) return QStringLiteral("in %1 hours").arg(hours);
  if (minutes < 2) return QStringLiteral("in a moment");
  return QStringLiteral("in %1 minutes").arg(minutes);
}

QString fmtDuration(std::optional<std::chrono::microseconds> d) {
  if (!d) return kDash;
  const qint64 s = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  if (s < 60) return QStringLiteral("%1s").arg(s);
  if (s < 3600) return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
  // For 90100 s this gives 25 hours and 1501 % 60 = 1 minute; the seconds are dropped.
  return QStringLiteral("%1h %2m").arg(s / 3600).arg((s / 60) % 60);
}

QString isoTime(const Timestamp& t) {
  const QDateTime local =
      QDateTime::fromMSecsSinceEpoch(t.usecs / 1000, Qt::UTC).toLocalTime();
  const int offset = local.offsetFromUtc();
  // The sign is written separately, so the parts come from the absolute offset: -12600 s is 210
  // minutes and gives "-03:30".
  const int minutes = std::abs(offset) / 60;
  return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? u'-' : u'+') +
         QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString fmtRate(double bytesPerSecond) {
  return bytesPerSecond > 0 ? fmtBytes(bytesPerSecond) + QStringLiteral("/s") : kDash;
}

}  // namespace kavro
