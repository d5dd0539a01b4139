#include "send_page_model.h"

#include "account_notifier.h"
#include "file_picker.h"
#include "send_session.h"
#include "transfer_rows.h"
#include "transfers_notifier.h"

#include <QVariantMap>

namespace kavro::ui {

namespace {

// The page shows outcomes through the transfers state, never through the error itself:
// a record made by the operation carries its own failure sentence.
QCoro::Task<void> resumeQuietly(QPointer<TransfersNotifier> transfers, QString id) {
  if (!transfers) co_return;
  try {
    co_await transfers->resume(id);
  } catch (...) {
  }
}

QCoro::Task<void> sendAgainQuietly(QPointer<TransfersNotifier> transfers, QString id) {
  if (!transfers) co_return;
  try {
    co_await sendAgain(*transfers, id);
  } catch (...) {
  }
}

QCoro::Task<void> removeQuietly(QPointer<TransfersNotifier> transfers, QString id) {
  if (!transfers) co_return;
  try {
    co_await retire(*transfers, id);
  } catch (...) {
  }
}

QCoro::Task<void> revokeQuietly(QPointer<TransfersNotifier> transfers, QString id) {
  if (!transfers) co_return;
  try {
    co_await transfers->revoke(id);
  } catch (...) {
  }
}

}  // namespace

SendPageModel::SendPageModel(QObject* parent) : QObject(parent) {
  _offerAgain.setSingleShot(true);
  connect(&_offerAgain, &QTimer::timeout, this, [this] { _askOffer(); });
}

SendPageModel::~SendPageModel() = default;

void SendPageModel::attach(TransfersNotifier& transfers, AccountNotifier& account,
                           SendSession& session, std::shared_ptr<FilePicker> picker,
                           QString apiHost) {
  _transfers = &transfers;
  _account = &account;
  _session = &session;
  _picker = std::move(picker);
  _apiHost = std::move(apiHost);
  // Read now: the first build of the page is what starts the session.
  session.sessionStart();
  // The controller publishes some steps as two states in a row (a record, then its
  // progress); the page reads them once the event loop turns, as a frame would show them.
  connect(&transfers, &TransfersNotifier::changed, this, &SendPageModel::_refresh,
          Qt::QueuedConnection);
  connect(&account, &AccountNotifier::changed, this, &SendPageModel::_refresh);
  connect(&session, &SendSession::dismissedChanged, this, &SendPageModel::_refresh);
  _refresh();
}

void SendPageModel::_refresh() {
  // Earlier data stays shown while the controllers reload or after an error; during the
  // first load there is none.
  const auto& state = _transfers ? _transfers->value().value() : std::nullopt;
  const QList<TransferRecord> records = state ? state->records : QList<TransferRecord>{};
  _current = _session ? currentTransfer(records, _session->sessionStart(), _session->dismissed())
                      : std::nullopt;
  if (_current) {
    std::optional<LiveProgress> progress;
    if (state && state->progress.contains(_current->id)) progress = state->progress[_current->id];
    _view = transferView(*_current, progress, _apiHost);
  } else {
    _view = {};
  }
  _interrupted = _transfers ? stillInterrupted(records, _transfers->interrupted()) : QStringList();
  emit changed();

  const auto& account = _account ? _account->value().value() : std::nullopt;
  // The plan, and so what the service offers, follows the account.
  const bool signedIn = account && account->email;
  if (_transfers && _offerSignedIn != signedIn) {
    _offerSignedIn = signedIn;
    _askOffer();
  }
  const bool plus = account && account->isPlus();
  if (plus != _plus) {
    _plus = plus;
    emit factsChanged();
  }
}

QString SendPageModel::status() const {
  return _current ? statusName(_current->effectiveStatus()) : QString();
}

QString SendPageModel::phase() const {
  if (!_current) return {};
  switch (_view.phase) {
    case SendPhase::hashing: return QStringLiteral("hashing");
    case SendPhase::creating: return QStringLiteral("creating");
    case SendPhase::uploading: return QStringLiteral("uploading");
    case SendPhase::finishing: return QStringLiteral("finishing");
    case SendPhase::paused: return QStringLiteral("paused");
    case SendPhase::failed: return QStringLiteral("failed");
  }
  return {};
}

QVariantList SendPageModel::factList() const {
  QVariantList list;
  for (const auto& fact : facts(_plus))
    list.append(QVariantMap{{QStringLiteral("icon"), fact.icon},
                            {QStringLiteral("title"), fact.title},
                            {QStringLiteral("subtitle"), fact.subtitle}});
  return list;
}

void SendPageModel::_setNotice(const QString& notice) {
  if (notice == _notice) return;
  _notice = notice;
  emit noticeChanged();
}

void SendPageModel::drop(const QList<QUrl>& urls) {
  QStringList paths;
  for (const auto& url : urls) paths.append(url.isLocalFile() ? url.toLocalFile() : url.toString());
  const auto outcome = dropOutcome(paths);
  if (outcome.notice) _setNotice(*outcome.notice);
  if (outcome.send) _start(*outcome.send);
}

void SendPageModel::pick() { _pick(); }

QCoro::Task<void> SendPageModel::_pick() {
  if (!_picker) co_return;
  const std::shared_ptr<FilePicker> picker = _picker;
  const QPointer<SendPageModel> self(this);
  std::optional<QString> path;
  try {
    path = co_await picker->pickFile();
  } catch (...) {
    co_return;
  }
  // A page left while the picker was open has nothing to show the transfer in.
  if (!path || !self) co_return;
  self->_start(*path);
}

QCoro::Task<void> SendPageModel::_start(QString path) {
  _setNotice({});
  const QPointer<TransfersNotifier> transfers = _transfers;
  if (!transfers) co_return;
  const SendOptions chosen = _options.chosen();
  _options.sent();
  const TransfersNotifier::RecordId onRecord;
  // A send that fails before making a record leaves the page on the drop zone, silently.
  try {
    co_await transfers->send(path, onRecord, chosen);
  } catch (...) {
  }
}

QCoro::Task<void> SendPageModel::_askOffer() {
  const QPointer<SendPageModel> self(this);
  const QPointer<TransfersNotifier> transfers = _transfers;
  if (!transfers) co_return;
  std::optional<PlanInfo> plan;
  try {
    auto asking = transfers->servicePlan();
    plan = co_await asking;
  } catch (...) {
  }
  if (!self) co_return;
  self->_options.offer(plan);
  if (plan) {
    self->_offerRetry = {};
    self->_offerAgain.stop();
  } else {
    // No answer: the row would stay empty until a sign-in or a restart; ask again later.
    self->_offerRetry = self->_offerRetry.count() == 0
                            ? self->_firstOfferRetry
                            : std::min<std::chrono::milliseconds>(self->_offerRetry * 2, std::chrono::minutes(10));
    self->_offerAgain.start(self->_offerRetry);
  }
}

void SendPageModel::pauseCurrent() {
  // While the file is hashed a stop would discard the new transfer without a trace.
  if (_current && _transfers && _view.pauseEnabled) _transfers->pause(_current->id);
}

void SendPageModel::resumeCurrent() {
  if (_current && _view.showResume) resumeQuietly(_transfers, _current->id);
}

void SendPageModel::sendAgainCurrent() {
  if (_current && _view.showSendAgain && _transfers) sendAgainQuietly(_transfers, _current->id);
}

void SendPageModel::removeCurrent() {
  if (_current && _view.showRemove && _transfers) removeQuietly(_transfers, _current->id);
}

void SendPageModel::revokeCurrent() {
  if (_current) revokeQuietly(_transfers, _current->id);
}

void SendPageModel::resumeAll() {
  if (!_transfers) return;
  for (const QString& id : std::as_const(_interrupted)) resumeQuietly(_transfers, id);
  _transfers->forgetInterrupted();
}

void SendPageModel::dismissCurrent() {
  if (_current && _session) _session->dismiss(_current->id);
}

}  // namespace kavro::ui
