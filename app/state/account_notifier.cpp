#include "account_notifier.h"

#include "engine.h"
#include "panel_client.h"
#include "platform.h"

#include <QPromise>
#include <QTimer>
#include <qcoro/qcorofuture.h>

namespace kavro {
namespace {
const QString kToken = QStringLiteral("halcyra-token");
const QString kEmail = QStringLiteral("halcyra-email");
}  // namespace

const Account& Account::signedOut() {
  static const Account account;
  return account;
}

AccountNotifier::AccountNotifier(QFuture<std::shared_ptr<Engine>> engine,
                                 const Settings& settings, QObject* parent)
    : QObject(parent),
      // The panel is told version "0", not the application's version.
      _panel(std::make_unique<PanelClient>(settings.panelBase, QStringLiteral("0"))) {
  _build(std::move(engine));
}

AccountNotifier::~AccountNotifier() = default;

QCoro::Task<void> AccountNotifier::_build(QFuture<std::shared_ptr<Engine>> engine) {
  QPromise<void> built;
  _built = built.future();
  built.start();
  std::exception_ptr error;
  try {
    _engine = co_await engine;
    const auto email = co_await _engine->storage()->read(kEmail);
    if (!_engine->api()->token() || !email) {
      _set(Account::signedOut());
    } else {
      _set({email, std::nullopt, false});
      // On a later turn of the loop, once this build has finished.
      QTimer::singleShot(0, this, [this] { _refreshPlan(); });
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    _value = AsyncValue<Account>::error(error, _value.value());
    emit changed();
  }
  built.finish();
}

QCoro::Task<void> AccountNotifier::ready() { co_await _built; }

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
  co_await _built;
  _set(_a().copyWith(true));
  std::exception_ptr error;
  try {
    const QString deviceId = _engine->deviceId();
    const PanelSession session = co_await _panel->login(email, password, deviceId);
    co_await _engine->storage()->write(kToken, session.accessToken);
    co_await _engine->storage()->write(kEmail, session.email);
    _engine->api()->setToken(session.accessToken);
    _set({session.email, std::nullopt, false});
    co_await _refreshPlan();
  } catch (...) {
    error = std::current_exception();
  }
  _set(_a().copyWith(false));
  if (error) std::rethrow_exception(error);
}

QCoro::Task<void> AccountNotifier::_refreshPlan() {
  try {
    co_await _built;
    const PlanInfo plan = co_await _engine->api()->me();
    const Account current = _a();
    // Signed out meanwhile: the plan is dropped.
    if (current.email) _set(current.copyWith(std::nullopt, plan));
  } catch (...) {
    // A plan that cannot be read leaves the account as it was.
  }
}

QCoro::Task<void> AccountNotifier::signOut() {
  co_await _built;
  const auto token = _engine->api()->token();
  _set(_a().copyWith(true));
  std::exception_ptr error;
  try {
    if (token) co_await _panel->logout(*token);
    co_await _engine->storage()->remove(kToken);
    co_await _engine->storage()->remove(kEmail);
    _engine->api()->clearToken();
    _set(Account::signedOut());
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // The keychain refused to forget: still signed in, and free to try again.
    _set(_a().copyWith(false));
    std::rethrow_exception(error);
  }
}

}  // namespace kavro
