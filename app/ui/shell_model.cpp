/*
 * Turns provider state into the values the shell binds to, and the shell's taps into calls on the
 * context, the URL opener or a window. Provider signals lead to _readTransfers and _readAccount,
 * which store the derived values before they emit, so bindings re-read finished state. The section
 * itself lives in UiContext and is only passed through here. Window actions go through
 * _withWindow, which chooses the manager they run on.
 */
#include "shell_model.h"

#include "icons.h"
#include "providers.h"
#include "quick_window_manager.h"
#include "transfer_rows.h"
#include "transfers_notifier.h"

#include <QQmlEngine>
#include <QQuickItem>

namespace kavro::ui {

QString inProgressCount(const QList<TransferRecord>& records) {
  const auto n = std::count_if(records.begin(), records.end(),
                               [](const TransferRecord& r) { return isInProgress(r); });
  return n > 0 ? QString::number(n) : QString();
}

PlanCardForm planCard(const Account& account, const QUrl& accountSite) {
  const Icons icons;
  if (account.isPlus())
    return {QStringLiteral("PLUS"), icons.verified, QStringLiteral("50 GB per transfer · 30 days"),
            QString(), false};
  // Without Plus, an email decides the form: with one, the link names the site's host and openPlan
  // opens that site; without one, opensSignIn is true and openPlan asks for the sign-in sheet.
  const bool signedIn = account.email.has_value();
  return {QStringLiteral("FREE"), icons.lock, QStringLiteral("2 GB per transfer · 7 days"),
          signedIn ? QStringLiteral("Renew at ") + accountSite.host() + QStringLiteral(" →")
                   : QStringLiteral("Sign in with Halcyra →"),
          !signedIn};
}

ShellModel::ShellModel(UiContext& context, QObject* parent)
    : QObject(parent), _context(context) {
  connect(&_context, &UiContext::sectionChanged, this, &ShellModel::sectionChanged);
  auto& providers = _context.providers();
  connect(&providers.transfersProvider(), &TransfersNotifier::changed, this,
          &ShellModel::_readTransfers);
  connect(&providers.accountProvider(), &AccountNotifier::changed, this,
          &ShellModel::_readAccount);
  // The connections bring later changes; the state already present is read once here, or the plan
  // card would stay blank until the next change.
  _readTransfers();
  _readAccount();
}

ShellModel* ShellModel::create(QQmlEngine* qml, QJSEngine*) {
  return new ShellModel(UiContext::of(qml));
}

void ShellModel::select(int section) {
  // QML passes a plain int: 0 to 2 are accepted, -1 and 3 are ignored. The upper bound relies on
  // settings staying the last enumerator.
  if (section < 0 || section > static_cast<int>(UiContext::Section::settings)) return;
  _context.setSection(static_cast<UiContext::Section>(section));
}

QVariantList ShellModel::navItems() const {
  const Icons icons;
  const auto item = [](UiContext::Section s, const QString& label, const QString& icon) {
    return QVariantMap{{QStringLiteral("section"), static_cast<int>(s)},
                       {QStringLiteral("label"), label},
                       {QStringLiteral("icon"), icon}};
  };
  return {item(UiContext::Section::send, QStringLiteral("Send"), icons.send),
          item(UiContext::Section::transfers, QStringLiteral("Transfers"), icons.transfers),
          item(UiContext::Section::settings, QStringLiteral("Settings"), icons.settings)};
}

bool ShellModel::plus() const { return _account.isPlus(); }

void ShellModel::_readTransfers() {
  // The last published records, also while reloading or after an error that kept them;
  // none while the first load runs.
  const auto& value = _context.providers().transfersProvider().value().value();
  const QString count = value ? inProgressCount(value->records) : QString();
  // A transfer update that leaves the count as it was emits nothing, so the sidebar is not
  // refreshed for it.
  if (count == _count) return;
  _count = count;
  emit transfersChanged();
}

void ShellModel::_readAccount() {
  const auto& value = _context.providers().accountProvider().value().value();
  _account = value ? *value : Account::signedOut();
  // The account and its card are both replaced before the one signal that all the plan properties
  // share.
  _plan = planCard(_account, _context.providers().settings().accountSite);
  emit accountChanged();
}

void ShellModel::openPlan() {
  if (_plan.opensSignIn) {
    emit signInRequested();
    return;
  }
  try {
    _context.providers().platform()->urlOpener->open(_context.providers().settings().accountSite);
  } catch (const std::exception& e) {
    qWarning("The Halcyra web site could not be opened: %s", e.what());
  }
}

}  // namespace kavro::ui

namespace kavro::ui {

// The host's window manager when it manages item's window; otherwise (a test's window)
// one made for the window at hand.
template <typename F>
auto ShellModel::_withWindow(QQuickItem* item, F f) {
  const auto& manager = _context.plugins().windowManager;
  if (manager && item && item->window() && _context.managedWindow() == item->window())
    return f(*manager);
  // Lives for this call only, so f must not return anything that refers to the manager. With a
  // null window the actions do nothing and startDragging returns false.
  QuickWindowManager local(item ? item->window() : nullptr);
  local.ensureInitialized();
  return f(local);
}

bool ShellModel::startWindowDrag(QQuickItem* item) {
  return _withWindow(item, [](WindowManager& w) { return w.startDragging(); });
}

void ShellModel::toggleMaximized(QQuickItem* item) {
  _withWindow(item, [](WindowManager& w) {
    if (w.isMaximized()) {
      w.unmaximize();
    } else {
      w.maximize();
    }
  });
}

void ShellModel::minimizeWindow(QQuickItem* item) {
  _withWindow(item, [](WindowManager& w) { w.minimize(); });
}

// Closing goes through a close event, which a QuitGuard watching this window can hold back.
void ShellModel::closeWindow(QQuickItem* item) {
  _withWindow(item, [](WindowManager& w) { w.close(); });
}

}  // namespace kavro::ui
