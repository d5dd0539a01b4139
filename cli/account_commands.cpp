/*
 * Signs in to and out of an account and prints the account with its plan. Each of the three
 * coroutines waits for the shared account provider to be ready before using it, and answers with
 * an exit status. A successful login ends in the account report, so it prints the same lines and
 * takes its status from there.
 */
#include "cli.h"

#include "account_notifier.h"
#include "display_format.h"
#include "output.h"
#include "terminal.h"
#include "transfers_notifier.h"

namespace kavro::cli {

QCoro::Task<int> Cli::_login(QString email, bool passwordFromStdin) {
  auto& account = _p.accountProvider();
  co_await account.ready();
  // Said before the password is asked for: where it will go.
  err(QStringLiteral("Signing in at %1").arg(_p.settings().panelBase.toString()));
  const auto password = passwordFromStdin ? readSecretLine({})
                                          : readSecretLine(QStringLiteral("Password: "));
  // A missing and an empty password end alike, before signIn is called.
  if (!password || password->isEmpty()) {
    err(QStringLiteral("ferrow: no password given."));
    co_return kUsage;
  }

  std::exception_ptr error;
  try {
    co_await account.signIn(email, *password);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    err(QStringLiteral("ferrow: ") + TransfersNotifier::_friendly(error));
    co_return kFailed;
  }
  co_return co_await _account();
}

QCoro::Task<int> Cli::_logout() {
  auto& account = _p.accountProvider();
  co_await account.ready();
  co_await account.signOut();
  err(QStringLiteral("Signed out."));
  co_return kOk;
}

QCoro::Task<int> Cli::_account() {
  auto& account = _p.accountProvider();
  co_await account.ready();
  // The error is ruled out before the value is dereferenced further down.
  if (account.value().hasError()) {
    err(QStringLiteral("ferrow: could not read the account: ") + TransfersNotifier::_friendly(account.value().error()));
    co_return kFailed;
  }
  co_await account.refresh();
  const Account a = *account.value().value();
  const QString panel = _p.settings().panelBase.toString();
  if (!a.email) {
    out(QStringLiteral("Not signed in (Free) at %1.").arg(panel));
    co_return kOk;
  }
  out(QStringLiteral("Signed in as %1 at %2").arg(*a.email, panel));
  // Even a signed-in account may have no plan to show, hence the other sentence. ttl is counted in
  // seconds: 259200 / 86400 gives 3 days.
  if (a.plan)
    out(QStringLiteral("Plan: %1, up to %2 per transfer, links live %3 days")
            .arg(a.isPlus() ? QStringLiteral("Plus") : QStringLiteral("Free"),
                 fmtBytes(a.plan->maxBytes))
            .arg(a.plan->ttl.count() / 86400));
  else
    out(QStringLiteral("Plan: could not be checked right now."));
  co_return kOk;
}

}  // namespace kavro::cli
