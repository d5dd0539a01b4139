#pragma once
// The link card's view model: the finished transfer's sub-line, its share link asked for
// once (so the keychain is read once per card), what the link box reads meanwhile, the
// show-QR flag, and opening the link in the browser.

#include "transfer_record.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kavro {
class TransfersNotifier;
class UrlOpener;
}  // namespace kavro

namespace kavro::ui {

// Where the card's request for the share link stands.
enum class LinkState { pending, known, none, failed };

// "…" while pending or when no link can be made; the link; or the keychain sentence
// when asking for it failed.
QString linkBoxText(LinkState state, const QString& link);

// "report.pdf  ·  20.0 MB  ·  expires in 7 days", then what the sender chose beyond the
// life: "  ·  1 download  ·  password"
QString linkCardSubLine(const TransferRecord& r, const Timestamp& now = Timestamp::now());

class LinkCardModel : public QObject {
  Q_OBJECT
  // The record to show; set once, before the card is attached.
  Q_PROPERTY(QString recordId READ recordId WRITE setRecordId NOTIFY recordIdChanged)
  Q_PROPERTY(QString subLine READ subLine NOTIFY changed)
  Q_PROPERTY(QString linkText READ linkText NOTIFY changed)
  // The whole link, fragment included; empty until known.
  Q_PROPERTY(QString link READ link NOTIFY changed)
  // Copy, QR and Open are offered only while this holds.
  Q_PROPERTY(bool linkKnown READ linkKnown NOTIFY changed)
  // The QR area is open: the flag is set and the link is known.
  Q_PROPERTY(bool qrShown READ qrShown NOTIFY changed)
  Q_PROPERTY(QString qrButtonLabel READ qrButtonLabel NOTIFY changed)

 public:
  explicit LinkCardModel(QObject* parent = nullptr);
  ~LinkCardModel() override;

  // Looks the record up and asks for its share link; once per model.
  void attach(TransfersNotifier& transfers, std::shared_ptr<UrlOpener> opener);

  QString recordId() const { return _recordId; }
  void setRecordId(const QString& id);
  QString subLine() const { return _subLine; }
  QString linkText() const { return linkBoxText(_state, _link); }
  QString link() const { return linkKnown() ? _link : QString(); }
  bool linkKnown() const { return _state == LinkState::known; }
  bool qrShown() const { return _showQr && linkKnown(); }
  QString qrButtonLabel() const {
    return _showQr ? QStringLiteral("Hide QR") : QStringLiteral("Show QR");
  }

  Q_INVOKABLE void toggleQr();
  // Opens the link in the default browser; nothing while the link is unknown or when the
  // desktop cannot open it.
  Q_INVOKABLE void open();

 signals:
  void recordIdChanged();
  void changed();

 private:
  QCoro::Task<void> _ask(QPointer<TransfersNotifier> transfers, QString id);

  QString _recordId;
  QString _subLine;
  std::shared_ptr<UrlOpener> _opener;
  bool _asked = false;
  LinkState _state = LinkState::pending;
  QString _link;
  bool _showQr = false;
};

}  // namespace kavro::ui
