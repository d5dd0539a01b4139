/*
 * Holds the sign-in form's state and runs sign-ins through the account notifier. submit lets
 * checkSubmit look at the fields; a refusal ends in a hint or a focus request, otherwise _submit
 * sets the busy flag, awaits the notifier and turns a thrown error into the banner through
 * signInFailure. _busy keeps a second submit out, and _closed freezes the fields and drops a late
 * outcome.
 */
#include "sign_in_model.h"

#include "account_notifier.h"
#include "url_opener.h"

namespace kavro::ui {

// Looser than checkSubmit, which also wants a dot: "ann@host" with a password enables the button,
// but pressing it brings up the email hint.
bool signInValid(const QString& email, const QString& password) {
  return email.trimmed().contains(u'@') && !password.isEmpty();
}

SubmitCheck checkSubmit(const QString& email, const QString& password) {
  const QString address = email.trimmed();
  // A light check only: the panel decides what a real address is.
  if (!address.contains(u'@') || !address.contains(u'.'))
    return {false, QStringLiteral("Enter the email you use for Halcyra."), SignInFocus::email};
  // Reached only with a plausible address, so with both fields empty the email is asked for first.
  // A missing password moves the focus without a hint.
  if (password.isEmpty()) return {false, std::nullopt, SignInFocus::password};
  return {true, std::nullopt, SignInFocus::none};
}

// The pointer must not be null, since rethrowing a null one is undefined. PanelException is tried
// first so that its own kind and message survive; only wrong credentials empty the password.
SignInFailure signInFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const PanelException& e) {
    return {e.kind(), e.message(), e.kind() == PanelError::credentials};
  } catch (const std::exception& e) {
    return {PanelError::server,
            QStringLiteral("Something went wrong: ") + QString::fromStdString(e.what()), false};
  } catch (...) {
    return {PanelError::server, QStringLiteral("Something went wrong: an unknown failure."),
            false};
  }
}

BannerLook bannerLook(PanelError kind) {
  switch (kind) {
    case PanelError::credentials: return {QStringLiteral("lock"), QStringLiteral("error")};
    case PanelError::deviceLimit: return {QStringLiteral("devices"), QStringLiteral("error")};
    case PanelError::rateLimited:
      return {QStringLiteral("hourglass"), QStringLiteral("mutedText")};
    case PanelError::network: return {QStringLiteral("wifiOff"), QStringLiteral("mutedText")};
    case PanelError::server: break;
  }
  return {QStringLiteral("errorSign"), QStringLiteral("error")};
}

SignInModel::SignInModel(QObject* parent) : QObject(parent) {}

SignInModel::~SignInModel() = default;

void SignInModel::attach(AccountNotifier& account, QUrl panelBase, QUrl accountSite,
                         std::shared_ptr<UrlOpener> opener) {
  _account = &account;
  _panelBase = std::move(panelBase);
  _accountSite = std::move(accountSite);
  _opener = std::move(opener);
  emit attached();
}

void SignInModel::setEmail(const QString& email) {
  // An unchanged value emits nothing, which keeps a two-way bound field from echoing back and
  // forth.
  if (email == _email || _closed) return;
  _email = email;
  _emailHint.reset();
  emit changed();
}

void SignInModel::setPassword(const QString& password) {
  if (password == _password || _closed) return;
  _password = password;
  emit changed();
}

void SignInModel::setShowPassword(bool show) {
  if (show == _showPassword || _closed) return;
  _showPassword = show;
  emit changed();
}

QString SignInModel::passwordToggleTip() const {
  return _showPassword ? QStringLiteral("Hide password") : QStringLiteral("Show password");
}

QString SignInModel::errorKind() const {
  if (!_error) return {};
  switch (_error->kind) {
    case PanelError::credentials: return QStringLiteral("credentials");
    case PanelError::deviceLimit: return QStringLiteral("deviceLimit");
    case PanelError::rateLimited: return QStringLiteral("rateLimited");
    case PanelError::network: return QStringLiteral("network");
    case PanelError::server: return QStringLiteral("server");
  }
  return {};
}

QString SignInModel::note() const {
  return QStringLiteral("Your password goes only to ") + _panelBase.host() +
         QStringLiteral(". Ferrow keeps its own session in the keychain and never shares it "
                        "with other apps.");
}

void SignInModel::submit() {
  if (_busy || _closed) return;
  _submit();
}

// Everything up to the co_await runs inside submit, so the busy flag is already set when submit
// returns.
QCoro::Task<void> SignInModel::_submit() {
  const SubmitCheck check = checkSubmit(_email, _password);
  if (!check.proceed) {
    if (check.emailHint) {
      _emailHint = check.emailHint;
      emit changed();
    }
    if (check.focus == SignInFocus::email) emit focusEmail();
    if (check.focus == SignInFocus::password) emit focusPassword();
    co_return;
  }
  const QPointer<SignInModel> self(this);
  const QPointer<AccountNotifier> account = _account;
  _busy = true;
  _error.reset();
  _emailHint.reset();
  emit changed();

  std::exception_ptr error;
  try {
    // Thrown inside the try so that an unattached model ends in the ordinary error banner, reading
    // "Something went wrong: the sheet is not attached to an account."
    if (!account) throw std::logic_error("the sheet is not attached to an account.");
    // Copies in the coroutine's frame, so editing the fields during the sign-in does not alter
    // what is being sent.
    const QString email = _email.trimmed();
    const QString password = _password;
    co_await account->signIn(email, password);
  } catch (...) {
    error = std::current_exception();
  }
  // A closed sheet leaves the outcome to the account state.
  if (!self || self->_closed) co_return;
  if (!error) {
    self->_busy = false;
    emit self->changed();
    // Comes last, with the busy state already cleared, because the sheet closes itself on this
    // signal.
    emit self->succeeded();
    co_return;
  }
  const SignInFailure failure = signInFailure(error);
  self->_error = failure;
  self->_busy = false;
  // Emptied before changed so that the view shows the empty field by the time it gets the focus.
  // After a network failure the password stays for another try.
  if (failure.clearsPassword) self->_password.clear();
  emit self->changed();
  if (failure.clearsPassword) emit self->focusPassword();
}

// Nothing sets the flag back, so a model serves a single showing of the sheet.
void SignInModel::close() { _closed = true; }

void SignInModel::openRegister() { _open(QStringLiteral("/register")); }

void SignInModel::openReset() { _open(QStringLiteral("/reset")); }

void SignInModel::_open(const QString& path) {
  if (!_opener) return;
  QUrl url = _accountSite;
  QString base = url.path();
  // Avoids a double slash: a site path of "/app/" gives "/app/register", and both "/" and an empty
  // path give "/register".
  if (base.endsWith(u'/')) base.chop(1);
  url.setPath(base + path);
  try {
    _opener->open(url);
  } catch (const std::exception& e) {
    qWarning("Could not open %s: %s", qPrintable(url.toDisplayString()), e.what());
  }
}

// Sets only the banner; unlike a real failed sign-in, it leaves the password and the focus alone.
void SignInModel::showFailure(std::exception_ptr error) {
  _error = signInFailure(error);
  emit changed();
}

void SignInModel::showBusy(bool busy) {
  _busy = busy;
  emit changed();
}

}  // namespace kavro::ui
