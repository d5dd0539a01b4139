/*
 * Holds the signed-in account and its plan as one value and emits changed whenever that value is
 * replaced. The build started by the constructor waits for the engine, takes the account from the
 * stored entries and ends the future that ready, signIn, signOut and the plan refresh wait for.
 * The refresh asks the API for the plan and stores it for the next start. Each of these is a
 * coroutine that can outlive the object, so after a wait it checks a QPointer before it touches
 * members.
 */
#include "account_notifier.h"

#include "engine.h"
#include "keychain_keys.h"
#include "manifest.h"  // Json
#include "panel_client.h"
#include "platform.h"
#include "transfers_notifier.h"

#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <qcoro/qcorofuture.h>

namespace kavro {
namespace {
const QString kToken = keychain::accountToken;
const QString kEmail = keychain::accountEmail;
const QString kPlan = keychain::accountPlan;

QString planText(const PlanInfo& plan) {
  // The lifetime is stored as whole seconds, so a plan of seven days gives ttlSeconds 604800;
  // planFrom must accept the same three names and types.
  const Json json = {{"plan", plan.plan.toStdString()},
                     {"maxBytes", plan.maxBytes},
                     {"ttlSeconds", static_cast<qint64>(plan.ttl.count())}};
  return QString::fromStdString(json.dump());
}

// Absent for anything unreadable: the plan is then simply not known until the API answers.
std::optional<PlanInfo> planFrom(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const Json json = Json::parse(text->toStdString(), nullptr, /*allow_exceptions=*/false);
  // A failed parse gives a discarded value, which is no object. Each contains must come before its
  // lookup, because operator[] on a const Json requires the key to exist. A maxBytes of "5" or 5.0
  // is not an integer and makes the whole plan absent.
  if (!json.is_object() || !json.contains("plan") || !json["plan"].is_string() ||
      !json.contains("maxBytes") || !json["maxBytes"].is_number_integer() ||
      !json.contains("ttlSeconds") || !json["ttlSeconds"].is_number_integer())
    return std::nullopt;
  PlanInfo plan;
  plan.plan = QString::fromStdString(json["plan"].get<std::string>());
  plan.maxBytes = json["maxBytes"].get<qint64>();
  plan.ttl = std::chrono::seconds(json["ttlSeconds"].get<qint64>());
  return plan;
}

// After a wait: a call whose controller has been destroyed meanwhile ends here.
void stillThere(const QPointer<AccountNotifier>& self) {
  if (!self) throw CancelledException();
}
}  // namespace

const Account& Account::signedOut() {
  static const Account account;
  return account;
}

AccountNotifier::AccountNotifier(QFuture<std::shared_ptr<Engine>> engine,
                                 const Settings& settings, QObject* parent)
    : QObject(parent),
      // The panel is told version "0", not the application's version.
      _panel(std::make_shared<PanelClient>(settings.panelBase, QStringLiteral("0"))) {
  // The task is not awaited: it runs up to its first real wait inside the constructor and catches
  // its own failures, which end up in _value.
  _build(std::move(engine));
}

AccountNotifier::~AccountNotifier() = default;

QCoro::Task<void> AccountNotifier::_build(QFuture<std::shared_ptr<Engine>> engine) {
  const QPointer<AccountNotifier> self(this);
  QPromise<void> built;
  _built = built.future();
  built.start();
  std::exception_ptr error;
  try {
    const std::shared_ptr<Engine> started = co_await engine;
    const std::optional<QString> email = co_await started->storage()->read(kEmail);
    stillThere(self);
    _engine = started;
    // Signed in takes both a token in the API client and a stored email; with either one missing
    // the account starts signed out.
    if (!started->api()->token() || !email) {
      _set(Account::signedOut());
    } else {
      // The plan last known stands until the API says otherwise (offline, it may not for
      // a while).
      std::optional<QString> saved;
      // A failed read of the saved plan costs only the plan: the account still counts as signed
      // in.
      try {
        saved = co_await started->storage()->read(kPlan);
      } catch (...) {
      }
      stillThere(self);
      _set({email, planFrom(saved), false});
      // On a later turn of the loop, once this build has finished.
      QTimer::singleShot(0, this, [this] { _refreshPlan(); });
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error && self) {
    _value = AsyncValue<Account>::error(error, _value.value());
    emit changed();
  }
  built.finish();
}

// Does not report a failed build, since the future finishes either way; the failure shows in the
// value and through _started.
QCoro::Task<void> AccountNotifier::ready() { co_await _built; }

std::shared_ptr<Engine> AccountNotifier::_started() const {
  if (_engine) return _engine;
  const QString reason = _value.error() ? TransfersNotifier::_friendly(_value.error())
                                        : QStringLiteral("it has not finished starting.");
  throw StateError(QStringLiteral("KAVROFerrow could not start: %1").arg(reason).toStdString());
}

// A value wins over an error, and while neither is there yet the account reads as signed out.
Account AccountNotifier::_a() const {
  if (_value.hasValue()) return *_value.value();
  if (_value.hasError()) std::rethrow_exception(_value.error());
  return Account::signedOut();
}

void AccountNotifier::_set(Account account) {
  _value = AsyncValue<Account>::data(std::move(account));
  emit changed();
}

QCoro::Task<void> AccountNotifier::signIn(QString email, QString password) {
  const QPointer<AccountNotifier> self(this);
  co_await _built;
  stillThere(self);
  // These local copies keep the engine and the panel client alive through the waits below, even if
  // this object goes first.
  const std::shared_ptr<Engine> engine = _started();
  const std::shared_ptr<PanelClient> panel = _panel;
  _set(_a().copyWith(true));
  std::exception_ptr error;
  try {
    const QString deviceId = engine->deviceId();
    const PanelSession session = co_await panel->login(email, password, deviceId);
    // Both entries are written before the client gets the token, so a failed write leaves the
    // client's token unchanged.
    co_await engine->storage()->write(kToken, session.accessToken);
    co_await engine->storage()->write(kEmail, session.email);
    // The engine outlives this object; later transfers are made for the account either way.
    engine->api()->setToken(session.accessToken);
    stillThere(self);
    // The plan starts unknown, so one from an earlier account is not shown for this one. The
    // refresh swallows its own failures and cannot make the sign-in fail.
    _set({session.email, std::nullopt, false});
    co_await _refreshPlan();
    stillThere(self);
  } catch (...) {
    error = std::current_exception();
  }
  // Once the object is gone, only the exception can be delivered; _value and the signal are out of
  // reach.
  if (!self) std::rethrow_exception(error ? error : std::make_exception_ptr(CancelledException()));
  _set(_a().copyWith(false));
  if (error) std::rethrow_exception(error);
}

QCoro::Task<void> AccountNotifier::_refreshPlan() {
  const QPointer<AccountNotifier> self(this);
  try {
    co_await _built;
    stillThere(self);
    const std::shared_ptr<Engine> engine = _started();
    const PlanInfo plan = co_await engine->api()->me();
    stillThere(self);
    const Account current = _a();
    // Signed out meanwhile: the plan is dropped.
    if (!current.email) co_return;
    // Shown before it is saved: a keychain failure then costs only the copy for the next start.
    _set(current.copyWith(std::nullopt, plan));
    const QString text = planText(plan);
    co_await engine->storage()->write(kPlan, text);
  } catch (...) {
    // A plan that cannot be read leaves the account as it was.
  }
}

QCoro::Task<void> AccountNotifier::signOut() {
  const QPointer<AccountNotifier> self(this);
  co_await _built;
  stillThere(self);
  const std::shared_ptr<Engine> engine = _started();
  const std::shared_ptr<PanelClient> panel = _panel;
  const auto token = engine->api()->token();
  _set(_a().copyWith(true));
  std::exception_ptr error;
  try {
    // The panel comes first: if logout throws, no entry has been removed and the client keeps its
    // token. Without a token the panel is skipped and the entries are still removed.
    if (token) co_await panel->logout(*token);
    co_await engine->storage()->remove(kToken);
    co_await engine->storage()->remove(kEmail);
    co_await engine->storage()->remove(kPlan);
    engine->api()->clearToken();
    stillThere(self);
    _set(Account::signedOut());
  } catch (...) {
    error = std::current_exception();
  }
  if (!self) std::rethrow_exception(error ? error : std::make_exception_ptr(CancelledException()));
  if (error) {
    // The keychain refused to forget: still signed in, and free to try again.
    _set(_a().copyWith(false));
    std::rethrow_exception(error);
  }
}

}  // namespace kavro
