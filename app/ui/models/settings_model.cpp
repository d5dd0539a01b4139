/*
 * Builds what the Settings page shows from four inputs: the account, the engine, the settings with
 * the package information, and the preferences. Free functions turn plain values into the account
 * card and the text lines, and SettingsModel keeps the latest inputs and signals when a result may
 * differ. attach() stores the inputs and reads the account at once, while the engine arrives later
 * through a coroutine, so the lines are announced twice: first with placeholders, then with the
 * engine's values. The card is cached and compared, whereas the lines are built afresh on each
 * read.
 */
#include "settings_model.h"

#include "display_format.h"
#include "engine.h"
#include "preferences_notifier.h"
#include "url_opener.h"

#include <QVariantMap>
#include <qcoro/qcorofuture.h>

#include <chrono>

namespace kavro::ui {

namespace {

// These strings are the contract between toVariant(), which hands them out with each line, and
// tap(), which compares what comes back against the same function. LineAction::none leaves the
// switch and gives an empty string, which matches no action in tap().
QString actionName(LineAction action) {
  switch (action) {
    case LineAction::none: break;
    case LineAction::checkNow: return QStringLiteral("checkNow");
    case LineAction::openDataFolder: return QStringLiteral("openDataFolder");
    case LineAction::openWebsite: return QStringLiteral("openWebsite");
  }
  return {};
}

QVariantList toVariant(const QList<SettingsLine>& lines) {
  QVariantList list;
  for (const auto& l : lines)
    list.append(QVariantMap{{QStringLiteral("icon"), l.icon},
                            {QStringLiteral("title"), l.title},
                            {QStringLiteral("value"), l.value},
                            {QStringLiteral("note"), l.note},
                            {QStringLiteral("action"), actionName(l.action)}});
  return list;
}

}  // namespace

// The order of the checks matters: without an e-mail address the plan is not looked at, and a
// missing plan is caught before isPlus() and the plan's fields are used. So an address without a
// plan gives the checking form, never the free one.
AccountCardView accountCard(const Account& account, const QUrl& accountSite) {
  AccountCardView v;
  if (!account.email) {
    v.kind = AccountCardKind::signedOut;
    v.title = QStringLiteral("Free");
    v.line = QStringLiteral("2 GB per transfer, links live 7 days, 3 active links. ");
    v.wellIcon = QStringLiteral("person");
    return v;
  }
  v.title = *account.email;
  // Set before the plan is examined, so signing out is offered in the checking form too, unless
  // the account is busy.
  v.signOutEnabled = !account.busy;
  if (!account.plan) {
    v.kind = AccountCardKind::checking;
    v.wellIcon = QStringLiteral("person");
    v.spinner = true;
    return v;
  }
  if (account.isPlus()) {
    v.kind = AccountCardKind::plus;
    v.plus = true;
    v.wellIcon = QStringLiteral("verified");
    // The cast drops a started day: a ttl of 30 days reads as 30, one of 47 hours as 1.
    const auto days = std::chrono::duration_cast<std::chrono::days>(account.plan->ttl).count();
    v.line = fmtBytes(account.plan->maxBytes) + QStringLiteral(" per transfer · links live ") +
             QString::number(days) + QStringLiteral(" days · unlimited active links");
    return v;
  }
  v.kind = AccountCardKind::free;
  v.wellIcon = QStringLiteral("person");
  v.renewStrip = true;
  v.renewText = QStringLiteral("Subscribe or renew at ") + accountSite.host() +
                QStringLiteral(" — Plus switches on here within minutes.");
  return v;
}

QString systemKeychainName() {
#if defined(Q_OS_MACOS)
  return QStringLiteral("macOS Keychain");
#elif defined(Q_OS_WIN)
  return QStringLiteral("Windows Credential Manager");
#else
  return QStringLiteral("Secret Service");
#endif
}

QString versionLine(const PackageInfo& info) {
  if (info.version.isEmpty()) return QStringLiteral("\u2026");
  return info.versionText();
}

// Without an engine the provider's name reads "…", while the server is already filled in from the
// settings.
QList<SettingsLine> securityLines(const std::optional<QString>& aeadName, const QUrl& apiBase) {
  QString server = apiBase.toString();
  const int scheme = server.indexOf(QStringLiteral("https://"));
  if (scheme >= 0) server.remove(scheme, 8);
  return {
      {QStringLiteral("encryption"), QStringLiteral("Encryption"),
       QStringLiteral("XChaCha20-Poly1305 · ") + aeadName.value_or(QStringLiteral("\u2026")),
       QStringLiteral("Each 8 MB part is sealed with its own nonce. The file name and size are "
                      "sealed too."),
       LineAction::none},
      {QStringLiteral("key"), QStringLiteral("Keys"), systemKeychainName(),
       QStringLiteral("Link keys and owner tokens are stored by the OS, never in a plain file. "
                      "Revoking a link erases them."),
       LineAction::none},
      {QStringLiteral("cloud"), QStringLiteral("Server"), server,
       QStringLiteral("Only sealed bytes and sealed metadata are uploaded. Storage in "
                      "Falkenstein, Germany (EU)."),
       LineAction::none},
  };
}

QList<SettingsLine> aboutLines(const QString& version, const std::optional<QString>& dataDir,
                               const QUrl& productSite) {
  QString page = productSite.toString(QUrl::RemoveScheme | QUrl::RemoveUserInfo);
  // Removing the scheme from a URL with a host leaves "//host/path"; the two slashes go as well,
  // so that the value reads "host/path".
  if (page.startsWith(QStringLiteral("//"))) page.remove(0, 2);
  // The version, the data folder and the page come from the arguments. Without a data folder the
  // folder line has an empty note and LineAction::none, so the row does not react until the engine
  // is there.
  return {
      {QStringLiteral("info"), QStringLiteral("KAVROFerrow"), version,
       QStringLiteral("Format v1 · © 2026 the KAVROFerrow developers"), LineAction::none},
      {QStringLiteral("update"), QStringLiteral("Updates"), QStringLiteral("Check now"),
       QStringLiteral("Checked once a day; signed with the same key as Orsolan."),
       LineAction::checkNow},
      {QStringLiteral("folder"), QStringLiteral("Data folder"), QStringLiteral("Open"),
       dataDir.value_or(QString()), dataDir ? LineAction::openDataFolder : LineAction::none},
      {QStringLiteral("globe"), QStringLiteral("Website"), page,
       QStringLiteral("Receiving works in any browser at ") + productSite.host() + u'.',
       LineAction::openWebsite},
  };
}

// The signed-out card exists from the start, so the properties have values before attach(). The
// empty site URL does no harm here, because only the free form uses it.
SettingsModel::SettingsModel(QObject* parent) : QObject(parent) {
  _card = accountCard(Account::signedOut(), {});
}

SettingsModel::~SettingsModel() = default;

void SettingsModel::attach(AccountNotifier& account, QFuture<std::shared_ptr<Engine>> engine,
                           Settings settings, PackageInfo package,
                           std::shared_ptr<UrlOpener> opener) {
  // The members are stored before _readAccount() runs, because it takes the account site from
  // _settings. The engine is awaited last, after the lines with the version and server have been
  // announced.
  _account = &account;
  _settings = std::move(settings);
  _package = std::move(package);
  _opener = std::move(opener);
  connect(&account, &AccountNotifier::changed, this, &SettingsModel::_readAccount);
  _readAccount();
  emit linesChanged();
  _awaitEngine(std::move(engine));
}

void SettingsModel::attachPreferences(PreferencesNotifier& preferences) {
  _preferences = &preferences;
  connect(&preferences, &PreferencesNotifier::changed, this, &SettingsModel::preferencesChanged);
  emit preferencesChanged();
}

// A save error takes the place of the explanation, followed by how long the unsaved choice lasts.
// Both texts share preferencesChanged as their notification.
QString SettingsModel::resumeNote() const {
  if (_preferences && !_preferences->saveError().isEmpty())
    return _preferences->saveError() + QStringLiteral(" The choice holds until KAVROFerrow ends.");
  return QStringLiteral("A transfer cut off by a lost connection continues by itself once the "
                        "connection is back. When off, the window offers to resume it.");
}

// Reads as off until attachPreferences() has been called; the setter does nothing until then.
bool SettingsModel::resumeWhenOnline() const {
  return _preferences && _preferences->value().resumeWhenOnline;
}

void SettingsModel::setResumeWhenOnline(bool on) {
  if (_preferences) _preferences->setResumeWhenOnline(on);
}

QCoro::Task<void> SettingsModel::_awaitEngine(QFuture<std::shared_ptr<Engine>> engine) {
  const QPointer<SettingsModel> self(this);
  std::shared_ptr<Engine> started;
  try {
    started = co_await engine;
  } catch (...) {
    co_return;  // an engine that failed to start: the lines keep their "…" and no folder
  }
  // The model may have been destroyed while the coroutine was suspended, so no member is touched
  // before this check. The result waits in a local variable until then.
  if (!self) co_return;
  self->_engine = std::move(started);
  emit self->linesChanged();
}

void SettingsModel::_readAccount() {
  // While the account loads (or failed without earlier data) the card is signed out.
  const auto& value = _account ? _account->value().value() : std::nullopt;
  const AccountCardView card = accountCard(value ? *value : Account::signedOut(),
                                           _settings.accountSite);
  // A change in the account that leaves the card the same, such as a refresh that brings back the
  // same plan, sends no signal, and the bindings are not evaluated again.
  if (card == _card) return;
  _card = card;
  emit accountChanged();
}

QString SettingsModel::accountForm() const {
  switch (_card.kind) {
    case AccountCardKind::signedOut: return QStringLiteral("signedOut");
    case AccountCardKind::checking: return QStringLiteral("checking");
    case AccountCardKind::free: return QStringLiteral("free");
    case AccountCardKind::plus: return QStringLiteral("plus");
  }
  return {};
}

// Reads the engine at each call, so a linesChanged after the engine's arrival is enough to replace
// the placeholder.
QList<SettingsLine> SettingsModel::security() const {
  return securityLines(_engine ? std::optional<QString>(_engine->aead()->name()) : std::nullopt,
                       _settings.apiBase);
}

QList<SettingsLine> SettingsModel::about() const {
  return aboutLines(versionLine(_package),
                    _engine ? std::optional<QString>(_engine->dir()) : std::nullopt,
                    _settings.productSite);
}

QVariantList SettingsModel::securityLineList() const { return toVariant(security()); }

QVariantList SettingsModel::aboutLineList() const { return toVariant(about()); }

void SettingsModel::signOut() {
  if (!_account) return;
  // The pointer is passed as a parameter and not captured: parameters are copied into the
  // coroutine's frame, while captures would die with this temporary lambda at the end of the
  // statement. The coroutine does not use the model, which may be gone before the sign-out ends.
  [](QPointer<AccountNotifier> account) -> QCoro::Task<void> {
    try {
      co_await account->signOut();
    } catch (...) {
      // The keychain refused to forget: the card stays signed in, free to try again.
    }
  }(_account);
}

void SettingsModel::recheck() {
  if (_account) _account->refresh();
}

void SettingsModel::openAccountSite() { _open(_settings.accountSite); }

// The folder opens only once there is an engine to name it. Any other string, "checkNow" included,
// does nothing here.
void SettingsModel::tap(const QString& action) {
  if (action == actionName(LineAction::openDataFolder) && _engine) {
    _open(QUrl::fromLocalFile(_engine->dir()));
  } else if (action == actionName(LineAction::openWebsite)) {
    _open(_settings.productSite);
  }
}

// Before attach() there is no opener and the call has no effect.
void SettingsModel::_open(const QUrl& url) {
  if (!_opener) return;
  try {
    _opener->open(url);
  } catch (const std::exception& e) {
    // The page reports no failures; the log keeps the reason.
    qWarning("Could not open %s: %s", qPrintable(url.toDisplayString()), e.what());
  }
}

}  // namespace kavro::ui
