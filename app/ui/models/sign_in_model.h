#pragma once
// The sign-in sheet's view model: the two fields, the password's visibility, the e-mail
// hint, the busy flag and the current error; the light check before signing in and what a
// failure turns into. The sheet draws these, moves the focus when told and closes itself
// after success.
//
// A sign-in outlives the sheet: closing the sheet (or destroying this model) while it runs
// leaves it to the account controller, which records the outcome; the closed sheet makes no
// further changes.

#include "panel_client.h"  // PanelError

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>

namespace kavro {
class AccountNotifier;
class UrlOpener;
}  // namespace kavro

namespace kavro::ui {

// The sign-in button's condition: the trimmed address holds "@" and there is a password.
bool signInValid(const QString& email, const QString& password);

enum class SignInFocus { none, email, password };

// What pressing "Sign in" does before anything is sent.
struct SubmitCheck {
  bool proceed = false;
  std::optional<QString> emailHint;
  SignInFocus focus = SignInFocus::none;

  friend bool operator==(const SubmitCheck&, const SubmitCheck&) = default;
};
SubmitCheck checkSubmit(const QString& email, const QString& password);

// What a failed sign-in shows: the banner's kind and sentence, and whether the password is
// emptied (and focused).
struct SignInFailure {
  PanelError kind = PanelError::server;
  QString message;
  bool clearsPassword = false;

  friend bool operator==(const SignInFailure&, const SignInFailure&) = default;
};
SignInFailure signInFailure(std::exception_ptr error);

// The banner's icon (an Icons property name) and colour (a Brand property name).
struct BannerLook {
  QString icon;
  QString role;

  friend bool operator==(const BannerLook&, const BannerLook&) = default;
};
BannerLook bannerLook(PanelError kind);

class SignInModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(bool showPassword READ showPassword WRITE setShowPassword NOTIFY changed)
  Q_PROPERTY(QString passwordToggleTip READ passwordToggleTip NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool valid READ valid NOTIFY changed)
  Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY changed)
  Q_PROPERTY(QString emailHint READ emailHint NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorKind READ errorKind NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(QString errorIcon READ errorIcon NOTIFY changed)
  Q_PROPERTY(QString errorRole READ errorRole NOTIFY changed)
  // "Your password goes only to <panel host>. …"
  Q_PROPERTY(QString note READ note NOTIFY attached)

 public:
  explicit SignInModel(QObject* parent = nullptr);
  ~SignInModel() override;

  void attach(AccountNotifier& account, QUrl panelBase, QUrl accountSite,
              std::shared_ptr<UrlOpener> opener);

  QString email() const { return _email; }
  // Typing in the address clears its hint.
  void setEmail(const QString& email);
  QString password() const { return _password; }
  void setPassword(const QString& password);
  bool showPassword() const { return _showPassword; }
  void setShowPassword(bool show);
  QString passwordToggleTip() const;
  bool busy() const { return _busy; }
  bool valid() const { return signInValid(_email, _password); }
  bool canSubmit() const { return !_busy && valid(); }
  QString emailHint() const { return _emailHint.value_or(QString()); }
  bool hasError() const { return _error.has_value(); }
  QString errorKind() const;
  QString errorMessage() const { return _error ? _error->message : QString(); }
  QString errorIcon() const { return _error ? bannerLook(_error->kind).icon : QString(); }
  QString errorRole() const { return _error ? bannerLook(_error->kind).role : QString(); }
  QString note() const;

  // Checks the fields and signs in; succeeded() follows a sign-in that worked.
  Q_INVOKABLE void submit();
  // The sheet has closed: nothing more changes here, whatever the running sign-in does.
  Q_INVOKABLE void close();
  Q_INVOKABLE void openRegister();
  Q_INVOKABLE void openReset();

  // The screenshots' sheets: a failure as a finished sign-in shows it, and the busy sheet.
  void showFailure(std::exception_ptr error);
  void showBusy(bool busy);

 signals:
  void changed();
  void attached();
  void focusEmail();
  void focusPassword();
  void succeeded();

 private:
  QCoro::Task<void> _submit();
  void _open(const QString& path);

  QPointer<AccountNotifier> _account;
  QUrl _panelBase;
  QUrl _accountSite;
  std::shared_ptr<UrlOpener> _opener;
  QString _email;
  QString _password;
  bool _showPassword = false;
  bool _busy = false;
  bool _closed = false;
  std::optional<QString> _emailHint;
  std::optional<SignInFailure> _error;
};

}  // namespace kavro::ui
