/*
 * Holds the small rules behind the shared widgets: status looks, progress and shimmer geometry,
 * the mark's image and copying a link. The Widgets methods that take a status name from QML go
 * through lookOf to statusPill, so label and role come from the same table.
 */
#include "widgets.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <optional>

namespace kavro::ui {

StatusPillLook statusPill(TransferStatus status) {
  switch (status) {
    case TransferStatus::preparing: return {QStringLiteral("Preparing"), StatusRole::primary};
    case TransferStatus::uploading: return {QStringLiteral("Uploading"), StatusRole::primary};
    case TransferStatus::paused: return {QStringLiteral("Paused"), StatusRole::muted};
    case TransferStatus::ready: return {QStringLiteral("Live"), StatusRole::success};
    case TransferStatus::failed: return {QStringLiteral("Failed"), StatusRole::error};
    case TransferStatus::revoked: return {QStringLiteral("Revoked"), StatusRole::muted};
    case TransferStatus::expired: return {QStringLiteral("Expired"), StatusRole::muted};
  }
  // Reached only by a value outside the listed statuses; it gives an empty, muted pill.
  return {QString(), StatusRole::muted};
}

double progressFill(double value) {
  // Tested first because std::clamp would hand NaN back: its comparisons with NaN are false.
  if (std::isnan(value)) return 0;
  return std::clamp(value, 0.0, 1.0);
}

// Runs from -1 at t = 0 to 1.6 at t = 1, beyond the right-aligned position of 1.
double shimmerAlignment(double t) { return 2.6 * t - 1; }

// Alignment -1 puts the band at the left end and 1 flush right. With a track of 200 and a band of
// 80, -1 gives 0, 1 gives 120 and 1.6 gives 156, where the band runs past the track's end.
double alignedLeft(double alignment, double trackWidth, double bandWidth) {
  return (trackWidth - bandWidth) * (alignment + 1) / 2;
}

QString markAsset(double edge) {
  return edge > 64 ? QStringLiteral("assets/mark-256.png") : QStringLiteral("assets/mark-64.png");
}

namespace {
// QML may hand over an empty or unknown name while a record is being replaced.
std::optional<StatusPillLook> lookOf(const QString& status) {
  try {
    return statusPill(statusFromName(status));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

QString Widgets::statusLabel(const QString& status) {
  const auto look = lookOf(status);
  return look ? look->label : QString();
}

QString Widgets::statusRole(const QString& status) {
  const auto look = lookOf(status);
  // An unknown name still yields a role, so the caller has a colour to look up.
  if (!look) return QStringLiteral("mutedText");
  switch (look->role) {
    case StatusRole::primary: return QStringLiteral("primary");
    case StatusRole::muted: return QStringLiteral("mutedText");
    case StatusRole::success: return QStringLiteral("success");
    case StatusRole::error: return QStringLiteral("error");
  }
  return QStringLiteral("mutedText");
}

void Widgets::copyToClipboard(QQuickItem* asker, const QString& text) {
  QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
  // A view that has gone away (or is no longer in a window) asked: copy, but show nothing.
  if (!asker || !asker->window() || !asker->isVisible()) return;
  emit linkCopied(asker->window());
}

}  // namespace kavro::ui
