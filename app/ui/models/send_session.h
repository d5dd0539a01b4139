#pragma once
// What the Send page remembers for the whole run, beyond any one page view: when the
// session started (only transfers made after it appear on the page) and the transfers the
// user dismissed from it. Neither is stored; a new run starts fresh.

#include "transfer_record.h"  // Timestamp

#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

namespace kavro::ui {

class SendSession : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // The one session of owner (the views' shared context), created on first use.
  static SendSession& of(QObject& owner);

  // Fixed at the first call: the first build of the Send page, the first page shown.
  Timestamp sessionStart();
  const QSet<QString>& dismissed() const { return _dismissed; }
  void dismiss(const QString& id);

 signals:
  void dismissedChanged();

 private:
  std::optional<Timestamp> _sessionStart;
  QSet<QString> _dismissed;
};

}  // namespace kavro::ui
