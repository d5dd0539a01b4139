// The Send page's link options: offered only as the service announces them, sending
// nothing at their defaults, and reaching the send through the page; and a service that
// announces none gets a page without options and a send as it always had.

#include "app_fixture.h"
#include "file_picker.h"
#include "receive_error.h"
#include "receiver.h"
#include "share_link.h"
#include "reference_service.h"
#include "scripted_service.h"
#include "send_options_model.h"
#include "send_page_model.h"
#include "send_session.h"

#include <QTemporaryDir>

using namespace kavro;
using namespace kavro::test;
using namespace kavro::ui;
using namespace std::chrono_literals;

namespace {

PlanInfo planWith(QStringList features, std::chrono::seconds ttl = 604800s) {
  PlanInfo plan;
  plan.plan = "free";
  plan.ttl = ttl;
  plan.features = std::move(features);
  return plan;
}

}  // namespace

TEST(SendOptionsModel, OffersOnlyWhatTheServiceAnnouncesAndItsDefaultsSendNothing) {
  SendOptionsModel options;
  EXPECT_FALSE(options.shown());
  EXPECT_FALSE(options.chosen().any());

  struct Case {
    QStringList features;
    bool expiry, downloads, password;
  };
  const std::vector<Case> cases = {
      {{}, false, false, false},
      {{"download-stats", "one-pass"}, false, false, false},
      {{"expiry"}, true, false, false},
      {{"download-limit"}, false, true, false},
      {{"password"}, false, false, true},
      {{"expiry", "download-limit", "password"}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features.join(',').toStdString());
    options.offer(planWith(c.features));
    EXPECT_EQ(options.shown(), c.expiry || c.downloads || c.password);
    EXPECT_EQ(options.expiryShown(), c.expiry);
    EXPECT_EQ(options.downloadsShown(), c.downloads);
    EXPECT_EQ(options.passwordShown(), c.password);
    // The defaults: the plan's life, unlimited, no password, each sending nothing.
    EXPECT_FALSE(options.chosen().any());
    EXPECT_EQ(options.expiryLabels().value(options.expiryIndex()), "7 days");
    EXPECT_EQ(options.downloadLabels().value(options.downloadIndex()), "Unlimited");
  }
  // A plan of one hour has no shorter life to offer.
  options.offer(planWith({"expiry"}, 3600s));
  EXPECT_FALSE(options.expiryShown());
}

TEST(SendOptionsModel, ChoicesBecomeTheSendsOptionsAndThePasswordGoesAfterASend) {
  SendOptionsModel options;
  options.offer(planWith({"expiry", "download-limit", "password"}));
  EXPECT_EQ(options.expiryLabels(), (QStringList{"1 hour", "1 day", "3 days", "7 days"}));
  options.setExpiryIndex(1);
  options.setDownloadIndex(0);
  options.setPassword("correct horse");
  EXPECT_FALSE(options.passwordHint().isEmpty());
  SendOptions chosen = options.chosen();
  EXPECT_EQ(chosen.link, (LinkOptions{86400, 1}));
  EXPECT_EQ(chosen.password, QString("correct horse"));
  options.setExpiryIndex(99);  // out of range: ignored
  EXPECT_EQ(options.expiryIndex(), 1);

  options.sent();
  EXPECT_FALSE(options.chosen().password);
  EXPECT_EQ(options.chosen().link, (LinkOptions{86400, 1}));  // kept for the next file

  // A service that stops offering an option takes its choice away, and the rest go back
  // to their defaults.
  options.setPassword("again");
  options.offer(planWith({"password"}));
  chosen = options.chosen();
  EXPECT_EQ(chosen.link, LinkOptions{});
  EXPECT_FALSE(chosen.password);
  options.offer(std::nullopt);
  EXPECT_FALSE(options.shown());
}

namespace {

class NoPicker : public FilePicker {
 public:
  QCoro::Task<std::optional<QString>> pickFile() override { co_return std::nullopt; }
};

class SendPageOptions : public ::testing::Test {
 protected:
  std::unique_ptr<SendPageModel> page(App& app) {
    auto model = std::make_unique<SendPageModel>();
    model->attach(app.transfers(), app.account(), session, std::make_shared<NoPicker>(), "127.0.0.1");
    return model;
  }
  QTemporaryDir dir;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  SendSession session;
};

}  // namespace

TEST_F(SendPageOptions, ChosenOptionsReachTheLinkAndTheCard) {
  ReferenceService service(dir.filePath("server"));
  App app(dir.filePath("data"), storage, service.base());
  wait(app.account().ready());
  auto model = page(app);
  SendOptionsModel& options = *model->options();
  waitUntil([&] { return options.shown(); });
  EXPECT_TRUE(options.expiryShown() && options.downloadsShown() && options.passwordShown());
  options.setDownloadIndex(1);  // 2 downloads
  options.setPassword("tall ships");
  model->drop({QUrl::fromLocalFile(writeFile(dir.filePath("notes.txt"), 5000))});
  waitUntil([&] { return model->currentReady(); });
  const TransferRecord r = app.state().records.first();
  EXPECT_EQ(r.maxDownloads, 2);
  EXPECT_TRUE(r.password);
  EXPECT_FALSE(r.expiresIn);
  EXPECT_TRUE(options.password().isEmpty());

  // A receiver needs the password the page was given; the link alone opens nothing.
  const ShareLink link = ShareLink::parse(*wait(app.transfers().shareLink(r.id)));
  Receiver receiver;
  try {
    wait(receiver.open(link));
    ADD_FAILURE() << "opened without the password";
  } catch (const ReceiveError& e) {
    EXPECT_EQ(e.kind(), ReceiveError::Kind::passwordNeeded);
  }
  EXPECT_EQ(wait(receiver.open(link, QStringLiteral("tall ships"))).name, "notes.txt");
}

TEST_F(SendPageOptions, AServiceWithoutTheFeaturesShowsNoOptionsAndSendsAsBefore) {
  ScriptedService service;  // announces no features at all
  App app(dir.filePath("data"), storage, service.http.url());
  wait(app.account().ready());
  auto model = page(app);
  SendOptionsModel& options = *model->options();
  const int asked = service.plansAsked();
  waitUntil([&] { return service.plansAsked() > asked; });
  waitUntil([&] { return true; });
  EXPECT_FALSE(options.shown());
  // Choices made anyway (through the model, as an accessibility press might) send nothing.
  options.setDownloadIndex(0);
  options.setPassword("ignored");
  model->drop({QUrl::fromLocalFile(writeFile(dir.filePath("notes.txt"), 5000))});
  waitUntil([&] { return model->currentReady(); });
  const auto body = service.lastCreate();
  EXPECT_FALSE(body.contains("expiresIn"));
  EXPECT_FALSE(body.contains("maxDownloads"));
  EXPECT_FALSE(body["manifest"].contains("password"));
  EXPECT_FALSE(app.state().records.first().password);
}

TEST_F(SendPageOptions, AServiceThatGaveNoAnswerIsAskedAgainAndItsOptionsAppear) {
  ScriptedService service;
  service.announce({"expiry", "download-limit", "password"});
  service.answerPlan(500);  // down when the page opens
  App app(dir.filePath("data"), storage, service.http.url());
  wait(app.account().ready());
  auto model = std::make_unique<SendPageModel>();
  model->setOfferRetry(std::chrono::milliseconds(200));
  const int before = service.plansAsked();
  model->attach(app.transfers(), app.account(), session, std::make_shared<NoPicker>(), "127.0.0.1");
  SendOptionsModel& options = *model->options();
  waitUntil([&] { return service.plansAsked() >= before + 2; });  // asked again while it stays down
  EXPECT_FALSE(options.shown());
  service.answerPlan(200);
  waitUntil([&] { return options.shown(); });
  EXPECT_TRUE(options.expiryShown() && options.downloadsShown() && options.passwordShown());
  // Once answered it is not asked again on a timer.
  const int asked = service.plansAsked();
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(service.plansAsked(), asked);
}
