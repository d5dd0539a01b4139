#pragma once
// The rules of the shared views (status chips, progress, the shimmer's sweep, the brand
// mark's asset) and the clipboard, for QML as the `Widgets` singleton.

#include "transfer_record.h"

#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kavro::ui {

// The colour role of a status chip: primary, muted text, success or error.
enum class StatusRole { primary, muted, success, error };

struct StatusPillLook {
  QString label;
  StatusRole role;
};

StatusPillLook statusPill(TransferStatus status);
// The filled fraction of a progress bar: value clamped to 0…1 (NaN: empty).
double progressFill(double value);
// The shimmer band's horizontal alignment at t (0…1) of its period: 2.6·t − 1.
double shimmerAlignment(double t);
// The left edge of a band bandWidth wide placed at alignment a (−1 flush left, 1 flush
// right) on a track trackWidth wide.
double alignedLeft(double alignment, double trackWidth, double bandWidth);
// The brand-mark asset for a square of edge px: the 256 px one above 64 px.
QString markAsset(double edge);

class Widgets : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  // How long the "Link copied" notice stays.
  Q_PROPERTY(int noticeMs READ noticeMs CONSTANT)
  Q_PROPERTY(QString linkCopied READ linkCopiedText CONSTANT)

 public:
  explicit Widgets(QObject* parent = nullptr) : QObject(parent) {}

  // By the status's stored name ("uploading"); role is one of "primary", "mutedText",
  // "success", "error" (Brand's property names).
  Q_INVOKABLE static QString statusLabel(const QString& status);
  Q_INVOKABLE static QString statusRole(const QString& status);
  Q_INVOKABLE static double fill(double value) { return progressFill(value); }
  Q_INVOKABLE static double shimmerLeft(double t, double trackWidth) {
    return alignedLeft(shimmerAlignment(t), trackWidth, trackWidth * 0.3);
  }
  Q_INVOKABLE static QString markSource(double edge) {
    return QStringLiteral("qrc:/KAVROFerrow/Ui/") + markAsset(edge);
  }

  // Puts text on the clipboard; then, if asker is still shown, the window of asker shows
  // the "Link copied" notice (replacing one already shown).
  Q_INVOKABLE void copyToClipboard(QQuickItem* asker, const QString& text);

  static int noticeMs() { return 1600; }
  static QString linkCopiedText() { return QStringLiteral("Link copied"); }

 signals:
  // The notice host of window shows the notice.
  void linkCopied(QQuickWindow* window);
};

}  // namespace kavro::ui
