// The sign-in sheet's model: the button's condition, the check before signing in, what each
// failure shows, and signing in through the real account controller and panel client
// against the reference service (and a panel that cannot be reached).

#include "app_fixture.h"
#include "reference_service.h"
#include "sign_in_model.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace kavro;
using namespace kavro::test;
using namespace kavro::ui;

// Two rules are checked side by side on the same input. signInValid is the loose one that enables
// the button, and checkSubmit is the strict one that decides whether a request may start, which
// hint to show and which field gets the focus. They may disagree: "a@b" enables the button and is
// still refused on submit.
TEST(SignInRules, ValidAndSubmitChecks) {
  const QString hint = "Enter the email you use for Halcyra.";
  struct Case {
    QString email, password;
    bool valid;
    // In order: whether to go on, the hint under the email field if there is one, and the field to
    // focus. A missing password moves the focus without a hint.
    SubmitCheck check;
  } cases[] = {
      {"  a@b.c  ", "pw", true, {true, std::nullopt, SignInFocus::none}},
      // "@" enables the button; the "." is checked only on submit.
      {"a@b", "pw", true, {false, hint, SignInFocus::email}},
      {"a@b.c", "", false, {false, std::nullopt, SignInFocus::password}},
      {"ab.c", "pw", false, {false, hint, SignInFocus::email}},
      // A malformed address is reported before a missing password.
      {"", "", false, {false, hint, SignInFocus::email}},
      // The password is taken as typed: spaces are a password.
      {"a@b.c", "  ", true, {true, std::nullopt, SignInFocus::none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(("\"" + c.email + "\" / \"" + c.password + "\"").toStdString());
    EXPECT_EQ(signInValid(c.email, c.password), c.valid);
    EXPECT_EQ(checkSubmit(c.email, c.password), c.check);
  }
}

// The path from a thrown exception to the banner has two steps: signInFailure sorts the exception
// into a kind with a message, then bannerLook picks the icon and colour from the kind alone.
// Waiting out a rate limit or a lost connection gets the muted colour, the other kinds the error
// colour.
TEST(SignInRules, EachFailureKindsBanner) {
  struct Case {
    std::exception_ptr error;
    // The boolean is true for rejected credentials only, in line with the flow tests, where a
    // wrong password is emptied and one that met a network failure is kept.
    SignInFailure failure;
    BannerLook look;
  } cases[] = {
      {std::make_exception_ptr(PanelException(PanelError::credentials, "Email or password is not right.")),
       {PanelError::credentials, "Email or password is not right.", true}, {"lock", "error"}},
      {std::make_exception_ptr(PanelException(PanelError::deviceLimit, "This account has reached its device limit.")),
       {PanelError::deviceLimit, "This account has reached its device limit.", false},
       {"devices", "error"}},
      {std::make_exception_ptr(PanelException(PanelError::rateLimited, "Too many attempts. Wait a minute and try again.")),
       {PanelError::rateLimited, "Too many attempts. Wait a minute and try again.", false},
       {"hourglass", "mutedText"}},
      {std::make_exception_ptr(PanelException(PanelError::network, "Could not reach the Halcyra panel.")),
       {PanelError::network, "Could not reach the Halcyra panel.", false},
       {"wifiOff", "mutedText"}},
      {std::make_exception_ptr(PanelException(PanelError::server, "The panel refused the request (500).")),
       {PanelError::server, "The panel refused the request (500).", false}, {"errorSign", "error"}},
      // Anything else is shown as a server failure with its own text.
      {std::make_exception_ptr(std::runtime_error("the keychain is locked")),
       {PanelError::server, "Something went wrong: the keychain is locked", false},
       {"errorSign", "error"}},
  };
  for (const auto& c : cases) {
    const SignInFailure failure = signInFailure(c.error);
    SCOPED_TRACE(failure.message.toStdString());
    EXPECT_EQ(failure, c.failure);
    // The look is taken from the computed kind, not the expected one, so a wrongly sorted
    // exception fails here too.
    EXPECT_EQ(bannerLook(failure.kind), c.look);
  }
}

// The reference service is started once and shared by the tests in this suite, while the data
// folder and the storage are made anew for each test. An account signed in by one test is
// therefore not remembered by the next.
class SignInFlow : public ::testing::Test {
 protected:
  // The accounts file has to be complete before the service is given its path; closing it writes
  // out what is still buffered.
  static void SetUpTestSuite() {
    serviceDir = new QTemporaryDir;
    QFile accounts(serviceDir->filePath("accounts.json"));
    ASSERT_TRUE(accounts.open(QIODevice::WriteOnly));
    // The address is stored with capitals, while the tests type it in lower case. This shows that
    // letter case does not matter when signing in and that the account then carries the service's
    // spelling.
    accounts.write(R"([{"email":"Ada@Example.com","password":"correct horse","plan":"plus"}])");
    accounts.close();
    service = new ReferenceService(serviceDir->filePath("server"),
                                   serviceDir->filePath("accounts.json"));
  }
  static void TearDownTestSuite() {
    // The service goes first, since its files live in the folder deleted next.
    delete service;
    delete serviceDir;
  }
  // The panel address is separate from the service address so that a test can make the panel
  // unreachable while the rest stays up. Waiting for the account to be ready means a test starts
  // from a settled signed-out or restored state, not from one still loading.
  std::unique_ptr<App> app(const QString& panel) {
    auto a = std::make_unique<App>(dir.filePath("data"), storage, service->base(), panel);
    wait(a->account().ready());
    return a;
  }
  // The sheet works on the app's account controller, so the app must outlive it. The tests keep to
  // this by creating the app first.
  std::unique_ptr<SignInModel> sheet(App& a) {
    auto model = std::make_unique<SignInModel>();
    model->attach(a.account(), a.providers->settings().panelBase, QUrl("https://halcyra.example"),
                  nullptr);
    return model;
  }
  // submit returns before the panel has answered, so results are read only after this. It must not
  // be used on a closed sheet, which stays busy for good and would never end the wait.
  static void waitIdle(SignInModel& m) {
    waitUntil([&] { return !m.busy(); });
  }

  static inline QTemporaryDir* serviceDir = nullptr;
  static inline ReferenceService* service = nullptr;
  QTemporaryDir dir;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
};

TEST_F(SignInFlow, AWrongPasswordEmptiesItAndARightOneSignsIn) {
  auto a = app(service->base());
  auto model = sheet(*a);
  QSignalSpy focusPassword(model.get(), &SignInModel::focusPassword);
  QSignalSpy succeeded(model.get(), &SignInModel::succeeded);
  // The spaces are left in the field as typed, which the check after the failure confirms, yet the
  // later sign-in succeeds with them. They are trimmed for the request and not in the field.
  model->setEmail("  ada@example.com ");
  model->setPassword("wrong");
  ASSERT_TRUE(model->canSubmit());
  model->submit();
  // Busy is set within submit itself, before any answer, which is what keeps a second click from
  // starting another request.
  EXPECT_TRUE(model->busy());
  EXPECT_FALSE(model->canSubmit());
  waitIdle(*model);
  EXPECT_EQ(model->errorKind(), "credentials");
  EXPECT_EQ(model->errorMessage(), "Email or password is not right.");
  // A rejected password is emptied and its field focused for retyping, while the email stays. The
  // account was not changed, so only the password needs setting before the next submit.
  EXPECT_EQ(model->password(), "");
  EXPECT_EQ(focusPassword.size(), 1);
  EXPECT_EQ(model->email(), "  ada@example.com ");

  model->setPassword("correct horse");
  model->submit();
  EXPECT_FALSE(model->hasError());  // cleared as the sign-in starts
  waitIdle(*model);
  EXPECT_EQ(succeeded.size(), 1);
  EXPECT_EQ(a->account().value().value()->email, "Ada@Example.com");
}

TEST_F(SignInFlow, AMalformedAddressNeverReachesThePanel) {
  // The panel's address is a closed port: a request would end in the network banner.
  auto a = app("http://127.0.0.1:9");
  auto model = sheet(*a);
  QSignalSpy focusEmail(model.get(), &SignInModel::focusEmail);
  model->setEmail("ada@example");
  model->setPassword("pw");
  model->submit();
  // Read straight after submit with no wait: the malformed address is turned down on the spot and
  // no request starts.
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(model->emailHint(), "Enter the email you use for Halcyra.");
  EXPECT_EQ(focusEmail.size(), 1);
  // Any edit takes the hint away at once; it comes back only through another submit.
  model->setEmail("ada@example.");
  EXPECT_EQ(model->emailHint(), "");

  // The password is still "pw" from before, so the address is all that changed. This time the
  // request does go out and ends at the closed port.
  model->setEmail("ada@example.com");
  model->submit();
  waitIdle(*model);
  EXPECT_EQ(model->errorKind(), "network");
  EXPECT_EQ(model->errorRole(), "mutedText");
  EXPECT_EQ(model->password(), "pw");  // only a rejected password is emptied
}

TEST_F(SignInFlow, ASignInRunningWhenTheSheetClosesStillLands) {
  auto a = app(service->base());
  auto model = sheet(*a);
  QSignalSpy changes(model.get(), &SignInModel::changed);
  QSignalSpy succeeded(model.get(), &SignInModel::succeeded);
  model->setEmail("ada@example.com");
  model->setPassword("correct horse");
  model->submit();
  ASSERT_TRUE(model->busy());
  model->close();
  // Counted after close, so that a change signalled by closing itself is not held against the
  // sheet.
  const auto before = changes.size();
  waitUntil([&] { return a->account().value().value()->email.has_value(); });
  // The email alone is not enough to wait for. Only when the controller is no longer busy has the
  // sign-in ended, and a signal the closed sheet wrongly sent at its end would show in the counts
  // below.
  waitUntil([&] { return !a->account().value().value()->busy; });
  EXPECT_EQ(changes.size(), before);
  EXPECT_EQ(succeeded.size(), 0);
  EXPECT_TRUE(model->busy());  // the closed sheet is left as it was

  // And when the sheet is gone altogether.
  wait(a->account().signOut());
  // The sign-out above matters: without it the email from the first sign-in would still be there
  // and the final wait would pass at once.
  auto gone = sheet(*a);
  gone->setEmail("ada@example.com");
  gone->setPassword("correct horse");
  gone->submit();
  // The sheet is destroyed while its request is running. The sign-in belongs to the account
  // controller, so it must complete without touching the sheet.
  gone.reset();
  waitUntil([&] { return a->account().value().value()->email.has_value(); });
}
