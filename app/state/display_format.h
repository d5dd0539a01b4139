#pragma once
// How every screen prints sizes, expiry times, remaining times and speeds.

#include "transfer_record.h"  // Timestamp

#include <QString>

#include <chrono>
#include <optional>

namespace kavro {

// "1023 B", "1.50 KB", "10.0 KB", "100 KB", "2048 TB". Units are powers of 1024.
QString fmtBytes(qint64 n);
// A real below 1024 prints in its shortest round-trip form, keeping ".0" ("512.0 B").
QString fmtBytes(double n);
// "expired", "in a moment", "in 30 minutes", "in 35 hours", "in 2 days".
QString fmtExpiry(const Timestamp& t, const Timestamp& now = Timestamp::now());
// "—" when absent, "59s", "59m 59s", "25h 1m".
QString fmtDuration(std::optional<std::chrono::microseconds> d);
// "2026-12-15T18:03:00+01:00": local time to the second, its offset from UTC always written
// out (never "Z"), so every time a program reads from us has one form.
QString isoTime(const Timestamp& t);
// fmtBytes(x) + "/s", or "—" when not positive.
QString fmtRate(double bytesPerSecond);

}  // namespace kavro
