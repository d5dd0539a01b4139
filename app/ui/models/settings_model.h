#pragma once
// The Settings page's view model: the account card in its forms, and the Security and
// About lines with their values, notes and tap actions. The page draws these and calls
// the actions; the update check goes through UpdateNotices, which shows its outcome.

#include "account_notifier.h"
#include "package_info.h"
#include "settings.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kavro {
class Engine;
class PreferencesNotifier;
class UrlOpener;
}  // namespace kavro

namespace kavro::ui {

enum class AccountCardKind { signedOut, checking, free, plus };

struct AccountCardView {
  AccountCardKind kind = AccountCardKind::signedOut;
  QString title;     // "Free" or the e-mail address
  QString line;      // the small line under it
  QString wellIcon;  // Icons property: "person" or "verified"
  bool plus = false;          // gradient well, PLUS chip
  bool spinner = false;       // the plan is not known yet
  bool signOutEnabled = false;
  bool renewStrip = false;    // known plan, not Plus
  QString renewText;

  friend bool operator==(const AccountCardView&, const AccountCardView&) = default;
};

// accountSite: the Halcyra web site that the renew strip names.
AccountCardView accountCard(const Account& account, const QUrl& accountSite);

enum class LineAction { none, checkNow, openDataFolder, openWebsite };

struct SettingsLine {
  QString icon;  // an Icons property name
  QString title;
  QString value;
  QString note;
  LineAction action = LineAction::none;  // none: the row does not react

  friend bool operator==(const SettingsLine&, const SettingsLine&) = default;
};

// The system keychain the secrets live in on this platform ("Secret Service" on Linux).
QString systemKeychainName();
// "0.1.0 (1)", or "…" while the package information is not known.
QString versionLine(const PackageInfo& info);
// aeadName: the engine's provider, absent while there is no engine.
QList<SettingsLine> securityLines(const std::optional<QString>& aeadName, const QUrl& apiBase);
// dataDir: the engine's data folder, absent while there is no engine.
QList<SettingsLine> aboutLines(const QString& version, const std::optional<QString>& dataDir,
                               const QUrl& productSite);

class SettingsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString accountForm READ accountForm NOTIFY accountChanged)
  Q_PROPERTY(QString accountTitle READ accountTitle NOTIFY accountChanged)
  Q_PROPERTY(QString accountLine READ accountLine NOTIFY accountChanged)
  Q_PROPERTY(QString wellIcon READ wellIcon NOTIFY accountChanged)
  Q_PROPERTY(bool plus READ plus NOTIFY accountChanged)
  Q_PROPERTY(bool planSpinner READ planSpinner NOTIFY accountChanged)
  Q_PROPERTY(bool signOutEnabled READ signOutEnabled NOTIFY accountChanged)
  Q_PROPERTY(bool renewStrip READ renewStrip NOTIFY accountChanged)
  Q_PROPERTY(QString renewText READ renewText NOTIFY accountChanged)
  // Each {icon, title, value, note, action}; action is "", "checkNow", "openDataFolder"
  // or "openWebsite".
  Q_PROPERTY(QVariantList securityLines READ securityLineList NOTIFY linesChanged)
  Q_PROPERTY(QVariantList aboutLines READ aboutLineList NOTIFY linesChanged)
  // The Transfers section's switch: its label, the line under it (or why the choice could
  // not be saved), and its state, which the user changes.
  Q_PROPERTY(QString resumeTitle READ resumeTitle CONSTANT)
  Q_PROPERTY(QString resumeNote READ resumeNote NOTIFY preferencesChanged)
  Q_PROPERTY(bool resumeWhenOnline READ resumeWhenOnline WRITE setResumeWhenOnline
                 NOTIFY preferencesChanged)

 public:
  explicit SettingsModel(QObject* parent = nullptr);
  ~SettingsModel() override;

  void attach(AccountNotifier& account, QFuture<std::shared_ptr<Engine>> engine,
              Settings settings, PackageInfo package, std::shared_ptr<UrlOpener> opener);
  void attachPreferences(PreferencesNotifier& preferences);

  const AccountCardView& card() const { return _card; }
  QString accountForm() const;
  QString accountTitle() const { return _card.title; }
  QString accountLine() const { return _card.line; }
  QString wellIcon() const { return _card.wellIcon; }
  bool plus() const { return _card.plus; }
  bool planSpinner() const { return _card.spinner; }
  bool signOutEnabled() const { return _card.signOutEnabled; }
  bool renewStrip() const { return _card.renewStrip; }
  QString renewText() const { return _card.renewText; }
  QList<SettingsLine> security() const;
  QList<SettingsLine> about() const;
  QVariantList securityLineList() const;
  QVariantList aboutLineList() const;
  QString resumeTitle() const {
    return QStringLiteral("Resume automatically when the connection returns");
  }
  QString resumeNote() const;
  bool resumeWhenOnline() const;
  void setResumeWhenOnline(bool on);

  Q_INVOKABLE void signOut();
  // "Re-check": reads the plan again.
  Q_INVOKABLE void recheck();
  // The renew strip: the Halcyra web site's home page.
  Q_INVOKABLE void openAccountSite();
  // A line's tap: "openDataFolder" or "openWebsite" (the update check is UpdateNotices').
  Q_INVOKABLE void tap(const QString& action);

 signals:
  void accountChanged();
  void linesChanged();
  void preferencesChanged();

 private:
  void _readAccount();
  QCoro::Task<void> _awaitEngine(QFuture<std::shared_ptr<Engine>> engine);
  void _open(const QUrl& url);

  QPointer<AccountNotifier> _account;
  std::shared_ptr<Engine> _engine;
  Settings _settings;
  PackageInfo _package;
  std::shared_ptr<UrlOpener> _opener;
  QPointer<PreferencesNotifier> _preferences;
  AccountCardView _card;
};

}  // namespace kavro::ui
