// The Send page's and link card's models over the real controller and the in-process
// reference service: what a pick or a drop starts, how the page follows the transfer, and
// what the link card reads while its link is pending, known, missing or unreadable.

#include "app_fixture.h"
#include "file_picker.h"
#include "link_card_model.h"
#include "reference_service.h"
#include "send_page_model.h"
#include "send_session.h"

#include <QTemporaryDir>

using namespace kavro;
using namespace kavro::test;
using namespace kavro::ui;

namespace {

// Answers at once with a preset path. An unset answer stands for a picker the user cancelled, and
// the call count shows whether the page asked at all.
class StubPicker : public FilePicker {
 public:
  std::optional<QString> answer;
  int calls = 0;
  QCoro::Task<std::optional<QString>> pickFile() override {
    ++calls;
    co_return answer;
  }
};

class SendModels : public ::testing::Test {
 protected:
  // One service for the suite: its stop waits out the keep-alive of the upload
  // connections, which would add seconds to every case.
  static void SetUpTestSuite() {
    serviceDir = new QTemporaryDir;
    // Without the one-pass send, so that a send goes through every phase the page names,
    // the hash pass first.
    service = new ReferenceService(serviceDir->path(), {}, /*onePass=*/false);
  }
  static void TearDownTestSuite() {
    delete service;
    delete serviceDir;
  }
  void SetUp() override {
    app = std::make_unique<App>(dir.filePath("data"), storage, service->base());
    wait(app->account().ready());
  }

  // A page model as the view makes it, over this app's controllers.
  std::unique_ptr<SendPageModel> page() {
    // Pages made in one test are attached to the same session member, so what one page leaves
    // there is seen by the next.
    auto model = std::make_unique<SendPageModel>();
    model->attach(app->transfers(), app->account(), session, picker, "127.0.0.1");
    return model;
  }
  // texts: what the link box read at each change, from the first one on.
  std::unique_ptr<LinkCardModel> card(const QString& id, QStringList& texts) {
    // The id and the listener are set before attach, so the first change is recorded too. The
    // lambda keeps a reference to texts, so the caller must declare the list before the model and
    // let it outlive the model.
    auto model = std::make_unique<LinkCardModel>();
    model->setRecordId(id);
    QObject::connect(model.get(), &LinkCardModel::changed,
                     [&texts, m = model.get()] { texts << m->linkText(); });
    model->attach(app->transfers(), nullptr);
    return model;
  }
  QString file(const QString& name, qint64 size) { return writeFile(dir.filePath(name), size); }

  static inline QTemporaryDir* serviceDir = nullptr;
  static inline ReferenceService* service = nullptr;
  QTemporaryDir dir;
  // Declared before app, as dir is, so that app is destroyed first. Keeping both outside App also
  // lets a test build a second App over the same data, as after a restart.
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  std::unique_ptr<App> app;
  SendSession session;
  std::shared_ptr<StubPicker> picker = std::make_shared<StubPicker>();
};

}  // namespace

TEST_F(SendModels, PickedFileIsFollowedThroughItsPhasesToTheLinkCard) {
  auto model = page();
  EXPECT_FALSE(model->hasCurrent());
  EXPECT_EQ(model->factList().size(), 3);

  // 9 MiB is more than one 8 MiB part, so the upload takes two parts.
  picker->answer = file("movie.mov", 9 * (1 << 20));
  QStringList titles;
  // The signal can repeat within one phase, so a title is noted only when it differs from the last
  // one.
  QObject::connect(model.get(), &SendPageModel::changed, [&] {
    if (model->hasCurrent() && !model->currentReady() &&
        (titles.isEmpty() || titles.back() != model->phaseTitle()))
      titles << model->phaseTitle();
  });
  model->pick();
  waitUntil([&] { return model->currentReady(); });

  EXPECT_EQ(picker->calls, 1);
  EXPECT_EQ(model->fileName(), "movie.mov");
  EXPECT_EQ(model->status(), "ready");
  EXPECT_EQ(model->confirmTitle(), "Revoke this link?");
  // Every phase the page named, in the order a send goes through them.
  const QStringList order = {"Reading and fingerprinting\u2026", "Creating the transfer\u2026",
                             "Encrypting and uploading", "Sealing\u2026"};
  // A phase may pass too quickly to be seen, so the list need not hold all four titles, but it
  // must start with the first and never go back. An unknown title has index -1 and fails against
  // the starting value 0.
  ASSERT_FALSE(titles.isEmpty());
  EXPECT_EQ(titles.front(), order.front());
  int at = 0;
  for (const auto& t : titles) {
    const int i = order.indexOf(t);
    ASSERT_GE(i, at) << t.toStdString() << " out of order in " << titles.join(" / ").toStdString();
    at = i;
  }
}

TEST_F(SendModels, CancelledPickerAndEmptyDropChangeNothing) {
  auto model = page();
  model->pick();
  model->drop({});
  // Gives work queued by the two calls a chance to run before the test checks that nothing
  // happened.
  QCoreApplication::processEvents();
  EXPECT_EQ(picker->calls, 1);
  EXPECT_FALSE(model->hasCurrent());
  EXPECT_TRUE(model->notice().isEmpty());
  EXPECT_TRUE(app->state().records.isEmpty());
}

TEST_F(SendModels, TwoDroppedItemsShowTheNoticeUntilTheNextSingleDrop) {
  auto model = page();
  // Both files exist, so the refusal comes from their number and not from a bad path.
  const QString a = file("a.bin", 10), b = file("b.bin", 10);
  model->drop({QUrl::fromLocalFile(a), QUrl::fromLocalFile(b)});
  EXPECT_EQ(model->notice(), "One file at a time \u2014 zip a folder first.");
  QCoreApplication::processEvents();
  EXPECT_TRUE(app->state().records.isEmpty());

  model->drop({QUrl::fromLocalFile(a)});
  EXPECT_TRUE(model->notice().isEmpty());
  waitUntil([&] { return model->currentReady(); });
  EXPECT_EQ(model->fileName(), "a.bin");
}

TEST_F(SendModels, DroppedFolderIsRefusedSilently) {
  auto model = page();
  model->drop({QUrl::fromLocalFile(dir.path())});
  // The drop rule counts paths and lets a single folder through, so the refusal comes later.
  // Several rounds of events give a wrongly started transfer or a late notice time to show.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_FALSE(model->hasCurrent());
  EXPECT_TRUE(model->notice().isEmpty());
  EXPECT_TRUE(app->state().records.isEmpty());
}

TEST_F(SendModels, DismissedTransferStaysListedAndTheNextOneIsShown) {
  auto model = page();
  model->drop({QUrl::fromLocalFile(file("first.txt", 100))});
  waitUntil([&] { return model->currentReady(); });
  // Taken before the dismissal, after which the page has no current transfer to ask.
  const QString first = model->currentId();

  model->dismissCurrent();
  EXPECT_FALSE(model->hasCurrent());
  // Dismissing affects the page alone: the record is still in the app's list.
  EXPECT_TRUE(app->state().byId(first));

  // A page made again later in the run (the user came back) remembers the dismissal.
  model = page();
  EXPECT_FALSE(model->hasCurrent());
  model->drop({QUrl::fromLocalFile(file("second.txt", 100))});
  waitUntil([&] { return model->currentReady(); });
  EXPECT_EQ(model->fileName(), "second.txt");
}

TEST_F(SendModels, RevokedTransferLeavesThePage) {
  auto model = page();
  model->drop({QUrl::fromLocalFile(file("x.txt", 100))});
  waitUntil([&] { return model->currentReady(); });
  const QString id = model->currentId();
  model->revokeCurrent();
  // The revocation finishes asynchronously. The page empties, while the record stays in the list
  // with the status revoked, hence the id saved above.
  waitUntil([&] { return !model->hasCurrent(); });
  EXPECT_EQ(app->record(id).status, TransferStatus::revoked);
}

TEST_F(SendModels, TransfersOfAnEarlierRunNeverShow) {
  // Sent straight through the controller, with no page attached yet.
  wait(app->transfers().send(file("before.txt", 100)));
  // The page is first built only now: its session starts after that transfer.
  auto model = page();
  EXPECT_FALSE(model->hasCurrent());
}

TEST_F(SendModels, LinkCardReadsEllipsisThenTheLinkAndTogglesTheQrOnlyOnceKnown) {
  const auto record = wait(app->transfers().send(file("r.pdf", 100)));
  QStringList texts;
  auto model = card(record.id, texts);
  EXPECT_EQ(model->qrButtonLabel(), "Show QR");
  EXPECT_TRUE(model->subLine().startsWith("r.pdf  \u00b7  100 B  \u00b7  expires in "));

  waitUntil([&] { return model->linkKnown(); });
  // Asked from the controller separately, so the card is checked against a link it did not supply
  // itself.
  const auto expected = wait(app->transfers().shareLink(record.id));
  ASSERT_TRUE(expected);
  // Exactly two changes: the ellipsis while the key is looked up, then the link. An extra signal
  // would fail here.
  EXPECT_EQ(texts, QStringList({"\u2026", *expected}));
  EXPECT_EQ(model->link(), *expected);
  // The key sits in the URL fragment, which browsers do not send to the server.
  EXPECT_TRUE(model->link().contains("#k="));

  EXPECT_FALSE(model->qrShown());
  model->toggleQr();
  EXPECT_TRUE(model->qrShown());
  EXPECT_EQ(model->qrButtonLabel(), "Hide QR");
  model->toggleQr();
  EXPECT_FALSE(model->qrShown());
}

TEST_F(SendModels, LinkCardWithoutAKeyOrWithAFailingKeychain) {
  const auto record = wait(app->transfers().send(file("r.pdf", 100)));
  // The arrangements add up, because nothing is undone between cases. The second runs with the key
  // already removed and shows that a failing read is reported as such. In the reverse order the
  // failing reads would still be on when the missing key is tested.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    QString text;
  };
  const Case cases[] = {
      {"key missing", [&] { storage->entries().remove("k:" + record.id); }, "\u2026"},
      {"keychain fails", [&] { storage->setFailReads(true); }, "Key not found in the keychain."},
  };
  for (const auto& c : cases) {
    c.arrange();
    QStringList texts;
    auto model = card(record.id, texts);
    // A missing key reads the same ellipsis as a pending one, so the text cannot tell that the
    // lookup has ended. The second change does.
    waitUntil([&] { return texts.size() == 2; });
    EXPECT_EQ(model->linkText(), c.text) << c.what;
    EXPECT_FALSE(model->linkKnown()) << c.what;
    EXPECT_TRUE(model->link().isEmpty()) << c.what;
    // With no known link there is nothing to encode, so the toggle must have no effect.
    model->toggleQr();
    EXPECT_FALSE(model->qrShown()) << c.what;
  }
}

TEST_F(SendModels, InterruptedTransfersAreOfferedUntilResumeAll) {
  // An upload paused after its first parts, whose index still says uploading: what a
  // program killed in the middle leaves behind.
  const QString source = file("interrupted.bin", 40 * (1 << 20) + 1);  // 6 parts
  // Holds the pause task and also marks that it was started, so later change signals do not start
  // another.
  std::optional<QCoro::Task<void>> pausing;
  QObject::connect(&app->transfers(), &TransfersNotifier::changed, [&] {
    const auto& records = app->state().records;
    if (!pausing && !records.isEmpty() && records.first().doneChunks >= 1)
      pausing.emplace(app->transfers().pauseAll(std::chrono::seconds(20)));
  });
  auto sending = app->transfers().send(source);
  waitUntil([&] { return pausing.has_value(); });
  wait(std::move(*pausing));
  // The interrupted send is settled before app.reset() destroys the controller it runs on.
  failureOf(std::move(sending));
  const QString id = app->state().records.first().id;
  ASSERT_EQ(app->record(id).status, TransferStatus::paused);
  // The app must be gone before its index is edited, so that two writers never meet on the file.
  app.reset();
  const QString index = dir.filePath("data/KAVROFerrow/transfers.json");
  QFile file(index);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray text = file.readAll();
  file.close();
  // Matches the compact JSON exactly. With other spacing nothing would be replaced and the index
  // would still say paused.
  text.replace("\"status\":\"paused\"", "\"status\":\"uploading\"");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text);
  file.close();

  // Loading turns the record that says uploading into a paused one and counts it as interrupted.
  app = std::make_unique<App>(dir.filePath("data"), storage, service->base());
  auto model = page();
  EXPECT_EQ(model->interruptedLine(), "1 transfer was interrupted.");
  EXPECT_EQ(app->record(id).status, TransferStatus::paused);  // nothing resumed by itself
  EXPECT_FALSE(model->hasCurrent());

  model->resumeAll();
  QCoreApplication::processEvents();
  // The offer disappears as soon as the resume is under way, not when the upload is ready.
  EXPECT_EQ(model->interruptedLine(), "");
  waitUntil([&] { return app->record(id).status == TransferStatus::ready; });
  EXPECT_TRUE(app->transfers().interrupted().isEmpty());
}

// Quit mid-upload (every operation paused and saved), then start again: the Send page
// offers the paused transfer with "Resume all".
TEST_F(SendModels, QuitMidUploadThenStartOffersResumeAll) {
  const QString source = file("quit.bin", 40 * (1 << 20) + 1);  // 6 parts
  std::optional<QCoro::Task<void>> quitting;
  QObject::connect(&app->transfers(), &TransfersNotifier::changed, [&] {
    const auto& records = app->state().records;
    if (!quitting && !records.isEmpty() && records.first().doneChunks >= 1)
      quitting.emplace(app->transfers().pauseAll(std::chrono::seconds(20)));
  });
  auto sending = app->transfers().send(source);
  waitUntil([&] { return quitting.has_value(); });
  wait(std::move(*quitting));
  failureOf(std::move(sending));
  const QString id = app->state().records.first().id;
  ASSERT_EQ(app->record(id).status, TransferStatus::paused);
  app.reset();

  app = std::make_unique<App>(dir.filePath("data"), storage, service->base());
  auto model = page();
  EXPECT_EQ(model->interruptedLine(), "1 transfer was interrupted.");
  model->resumeAll();
  waitUntil([&] { return app->record(id).status == TransferStatus::ready; });
  EXPECT_EQ(model->interruptedLine(), "");
  wait(app->transfers().revoke(id));

  // A pause of the user's own is not offered at the next start.
  app.reset();
  app = std::make_unique<App>(dir.filePath("data"), storage, service->base());
  EXPECT_EQ(page()->interruptedLine(), "");
}

// A press on a control the page shows disabled (through the accessibility interface)
// changes nothing: Pause while the file is hashed would discard the new transfer.
TEST_F(SendModels, PauseWhileHashingIsIgnored) {
  auto model = page();
  picker->answer = file("big.bin", 96 * (1 << 20));
  bool pressed = false;
  QObject::connect(model.get(), &SendPageModel::changed, [&] {
    if (!pressed && model->phase() == "hashing") {
      pressed = true;
      EXPECT_TRUE(model->showPause());
      EXPECT_FALSE(model->pauseEnabled());
      model->pauseCurrent();
    }
  });
  model->pick();
  waitUntil([&] { return model->currentReady(); });
  EXPECT_TRUE(pressed);
  // The plan allows few live links, and the suite shares one service.
  wait(app->transfers().revoke(model->currentId()));
}

// A transfer that has ended (here: its file changed since it was sent) offers "Send
// again", which sends the file anew in its place; Resume is neither offered nor obeyed.
TEST_F(SendModels, SendAgainReplacesATransferThatEnded) {
  auto model = page();
  const QString source = file("changing.bin", 40 * (1 << 20) + 1);
  std::optional<QString> pausedId;
  QObject::connect(&app->transfers(), &TransfersNotifier::changed, [&] {
    const auto& records = app->state().records;
    if (!pausedId && !records.isEmpty() && records.first().doneChunks >= 1) {
      pausedId = records.first().id;
      app->transfers().pause(*pausedId);
    }
  });
  model->drop({QUrl::fromLocalFile(source)});
  waitUntil([&] { return pausedId && app->record(*pausedId).status == TransferStatus::paused; });
  QFile grow(source);
  ASSERT_TRUE(grow.open(QIODevice::Append));
  grow.write("more");
  grow.close();
  model->resumeCurrent();
  waitUntil([&] { return app->record(*pausedId).status == TransferStatus::failed; });
  QCoreApplication::processEvents();
  EXPECT_EQ(app->record(*pausedId).failure, FailureKind::fileChanged);
  EXPECT_FALSE(model->showResume());
  EXPECT_TRUE(model->showSendAgain());
  EXPECT_TRUE(model->showRemove());
  model->resumeCurrent();  // not offered: nothing happens
  QCoreApplication::processEvents();
  EXPECT_EQ(app->record(*pausedId).status, TransferStatus::failed);

  model->sendAgainCurrent();
  waitUntil([&] { return model->currentReady(); });
  EXPECT_NE(model->currentId(), *pausedId);
  EXPECT_EQ(model->fileName(), "changing.bin");
  EXPECT_FALSE(app->state().byId(*pausedId));
  // The ended transfer was deleted from the service, not left to count against the plan.
  EXPECT_FALSE(service->storage().find(pausedId->toStdString()).transfer);
  wait(app->transfers().revoke(model->currentId()));
}
