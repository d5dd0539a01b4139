#pragma once
// The Send page's view model: the page's current transfer and how it reads, the one-file
// notice, the plan facts, and the page's actions (drop, pick, pause, resume, revoke,
// dismiss). The view only draws these properties and calls these methods.
//
// The model shows the empty page until attach() hands it the controllers; from then on it
// follows the transfers state, the account and the session's dismissed set.

#include "send_options_model.h"
#include "send_rules.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace kavro {
class AccountNotifier;
class FilePicker;
class TransfersNotifier;
}  // namespace kavro

namespace kavro::ui {

class SendSession;

class SendPageModel : public QObject {
  Q_OBJECT
  // The current transfer; the rest of this group is empty without one.
  Q_PROPERTY(bool hasCurrent READ hasCurrent NOTIFY changed)
  Q_PROPERTY(QString currentId READ currentId NOTIFY changed)
  Q_PROPERTY(bool currentReady READ currentReady NOTIFY changed)  // show the link card
  Q_PROPERTY(QString fileName READ fileName NOTIFY changed)
  Q_PROPERTY(QString sizeLine READ sizeLine NOTIFY changed)
  Q_PROPERTY(QString status READ status NOTIFY changed)  // effective status, by name
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString phaseTitle READ phaseTitle NOTIFY changed)
  Q_PROPERTY(QString phaseSubtitle READ phaseSubtitle NOTIFY changed)
  Q_PROPERTY(bool subtitleIsError READ subtitleIsError NOTIFY changed)
  Q_PROPERTY(double barValue READ barValue NOTIFY changed)
  Q_PROPERTY(bool barIndeterminate READ barIndeterminate NOTIFY changed)
  Q_PROPERTY(bool showPause READ showPause NOTIFY changed)
  Q_PROPERTY(bool pauseEnabled READ pauseEnabled NOTIFY changed)
  Q_PROPERTY(bool showResume READ showResume NOTIFY changed)
  Q_PROPERTY(bool showSendAgain READ showSendAgain NOTIFY changed)
  Q_PROPERTY(bool showRemove READ showRemove NOTIFY changed)
  Q_PROPERTY(bool showCancel READ showCancel NOTIFY changed)
  Q_PROPERTY(bool showSendAnother READ showSendAnother NOTIFY changed)
  Q_PROPERTY(QString cancelLabel READ cancelLabel NOTIFY changed)
  // The question before revokeCurrent(): about the link when ready, else the transfer.
  Q_PROPERTY(QString confirmTitle READ confirmTitle NOTIFY changed)
  Q_PROPERTY(QString confirmBody READ confirmBody NOTIFY changed)
  // The one-file notice, or empty.
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
  // The line above the drop zone about transfers the last run left unfinished, offered
  // with resumeAll(); empty when there are none (left).
  Q_PROPERTY(QString interruptedLine READ interruptedLine NOTIFY changed)
  // Three facts, each {icon, title, subtitle}, for the account's plan.
  Q_PROPERTY(QVariantList facts READ factList NOTIFY factsChanged)
  // The link options under the drop zone, as the service offers them.
  Q_PROPERTY(QObject* options READ optionsObject CONSTANT)

 public:
  explicit SendPageModel(QObject* parent = nullptr);
  ~SendPageModel() override;

  // picker: the system's file picker (absent: pick() does nothing). apiHost: the host of
  // the transfer API, named while a transfer is created there.
  void attach(TransfersNotifier& transfers, AccountNotifier& account, SendSession& session,
              std::shared_ptr<FilePicker> picker, QString apiHost);

  // How soon the service is asked again what it offers when it gave no answer (offline at
  // the start, or down): then twice as long each time, up to ten minutes.
  void setOfferRetry(std::chrono::milliseconds first) { _firstOfferRetry = first; }

  bool hasCurrent() const { return _current.has_value(); }
  QString currentId() const { return _current ? _current->id : QString(); }
  bool currentReady() const { return _current && _current->status == TransferStatus::ready; }
  QString fileName() const { return _current ? _current->name : QString(); }
  QString sizeLine() const { return _view.sizeLine; }
  QString status() const;
  QString phase() const;
  QString phaseTitle() const { return _view.title; }
  QString phaseSubtitle() const { return _view.subtitle; }
  bool subtitleIsError() const { return _view.subtitleIsError; }
  double barValue() const { return _view.barValue; }
  bool barIndeterminate() const { return _view.barIndeterminate; }
  bool showPause() const { return _view.showPause; }
  bool pauseEnabled() const { return _view.pauseEnabled; }
  bool showResume() const { return _view.showResume; }
  bool showSendAgain() const { return _view.showSendAgain; }
  bool showRemove() const { return _view.showRemove; }
  bool showCancel() const { return _view.showCancel; }
  bool showSendAnother() const { return _view.showSendAnother; }
  QString cancelLabel() const { return _view.cancelLabel; }
  QString confirmTitle() const { return revokeQuestion(currentReady()).title; }
  QString confirmBody() const { return revokeQuestion(currentReady()).body; }
  QString notice() const { return _notice; }
  QString interruptedLine() const { return kavro::ui::interruptedLine(_interrupted.size()); }
  QVariantList factList() const;
  SendOptionsModel* options() { return &_options; }
  QObject* optionsObject() { return &_options; }

  // Dropped items as URLs: one is sent, two or more show the notice, none does nothing.
  Q_INVOKABLE void drop(const QList<QUrl>& urls);
  // Opens the file picker and sends the chosen file; a cancelled picker changes nothing.
  Q_INVOKABLE void pick();
  // Each does nothing where the page does not offer it (a press through the accessibility
  // interface reaches a control that is shown disabled).
  Q_INVOKABLE void pauseCurrent();
  Q_INVOKABLE void resumeCurrent();
  // "Send again": the current transfer's file as a new transfer, in its place.
  Q_INVOKABLE void sendAgainCurrent();
  // "Remove from list": the ended transfer leaves the list.
  Q_INVOKABLE void removeCurrent();
  // After the user confirmed: revokes the current transfer. A failure leaves it as it was.
  Q_INVOKABLE void revokeCurrent();
  // "Send another file": the transfer leaves this page for the rest of the run.
  Q_INVOKABLE void dismissCurrent();
  // "Resume all": resumes the interrupted transfers still paused; the line goes.
  Q_INVOKABLE void resumeAll();

 signals:
  void changed();
  void noticeChanged();
  void factsChanged();

 private:
  void _refresh();
  void _setNotice(const QString& notice);
  QCoro::Task<void> _start(QString path);
  QCoro::Task<void> _pick();
  // Asks the service what it offers, for the options row.
  QCoro::Task<void> _askOffer();

  QPointer<TransfersNotifier> _transfers;
  QPointer<AccountNotifier> _account;
  QPointer<SendSession> _session;
  std::shared_ptr<FilePicker> _picker;
  QString _apiHost;

  std::optional<TransferRecord> _current;
  TransferView _view;
  QStringList _interrupted;  // still paused
  QString _notice;
  bool _plus = false;
  SendOptionsModel _options;
  std::optional<bool> _offerSignedIn;  // whose offer the row shows: asked again on sign-in
  std::chrono::milliseconds _firstOfferRetry{std::chrono::seconds(15)};
  std::chrono::milliseconds _offerRetry{0};  // the next wait; 0: none since the last answer
  QTimer _offerAgain;  // asks again after a question without an answer
};

}  // namespace kavro::ui
