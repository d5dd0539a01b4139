#pragma once
// The account state: whether a Halcyra account is signed in, the plan the transfer API
// grants it, and whether a sign-in or sign-out is running. Signing in hands the panel's
// access token to the transfer API client, so later transfers are made for the account.

#include "api_client.h"  // PlanInfo
#include "async_value.h"
#include "settings.h"

#include <QFuture>
#include <QObject>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kavro {

class Engine;
class PanelClient;

struct Account {
  std::optional<QString> email;  // absent: signed out
  std::optional<PlanInfo> plan;  // absent: not known yet, or signed out
  bool busy = false;

  bool isPlus() const { return plan && plan->isPlus(); }
  // Cannot remove a plan.
  Account copyWith(std::optional<bool> newBusy, std::optional<PlanInfo> newPlan = {}) const {
    return {email, newPlan ? newPlan : plan, newBusy ? *newBusy : busy};
  }
  static const Account& signedOut();
};

// Like the transfers controller, it may be destroyed while a call runs: each call holds
// what it uses and looks at this object again only if it still exists.
class AccountNotifier : public QObject {
  Q_OBJECT

 public:
  AccountNotifier(QFuture<std::shared_ptr<Engine>> engine, const Settings& settings,
                  QObject* parent = nullptr);
  ~AccountNotifier() override;

  const AsyncValue<Account>& value() const { return _value; }
  // Resolves when the first state has been built (or failed to build).
  QCoro::Task<void> ready();

  // Fails with the panel's PanelException (or a keychain error) after resetting busy, and
  // with StateError when the application could not start.
  QCoro::Task<void> signIn(QString email, QString password);
  QCoro::Task<void> signOut();
  // Re-reads the plan; never fails.
  QCoro::Task<void> refresh() { return _refreshPlan(); }

 signals:
  void changed();

 private:
  QCoro::Task<void> _build(QFuture<std::shared_ptr<Engine>> engine);
  QCoro::Task<void> _refreshPlan();
  // The started engine; StateError with the reason when the start failed.
  std::shared_ptr<Engine> _started() const;
  Account _a() const;
  void _set(Account account);

  AsyncValue<Account> _value = AsyncValue<Account>::loading();
  QFuture<void> _built;
  std::shared_ptr<Engine> _engine;
  // Shared with the calls in flight, which may outlive this object.
  std::shared_ptr<PanelClient> _panel;
};

}  // namespace kavro
