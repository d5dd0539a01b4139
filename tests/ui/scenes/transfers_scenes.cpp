// The Transfers page: empty, a list with every status, and the same list with a row
// hovered. The list shows a state handed to the page's model (every status at once,
// including an expired link and live progress, needs no waiting that way); the page, rows
// and widgets are the real ones.

#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include "screenshot_scenes.h"
#include "test_app.h"
#include "failures.h"
#include "transfer_list_model.h"

namespace kavro::test {
namespace {

using kavro::LiveProgress;
using kavro::Timestamp;
using kavro::TransferPhase;
using kavro::TransferRecord;
using kavro::TransferStatus;
using ui::UiContext;

// Puts the Transfers page into a known look and reports whether it got there, so each scene's
// function returns false when something it waits for does not appear. The filled list is made by
// everyStatus() and given to the page's model by showEveryStatus(), which is a scene itself and
// also the first step of the hover scene. File names double as record ids, and that ties together
// the records, their progress and the row the hover scene looks up.
TransferRecord record(const QString& name, qint64 size, TransferStatus status, int minutesAgo,
                      qint64 expiresIn = 7 * 86400) {
  const Timestamp now = Timestamp::now();
  TransferRecord r;
  r.id = name;
  r.name = name;
  r.size = size;
  r.created = now.addSecs(-60LL * minutesAgo);
  // A negative expiresIn gives a record that is stored as ready but shown as expired.
  r.expiresAt = now.addSecs(expiresIn);
  r.status = status;
  // Rounds up to whole 8 MiB parts: 12 MiB makes 2 parts and 820000 bytes make 1.
  r.chunkCount = int((size + (8 << 20) - 1) / (8 << 20));
  // Unless ready, a third of the parts are done, rounded down: 640 MiB is 80 parts with 26 done.
  r.doneChunks = status == TransferStatus::ready ? r.chunkCount : r.chunkCount / 3;
  return r;
}

kavro::TransfersState everyStatus() {
  kavro::TransfersState s;
  auto failed = record("Site backup 2026-12.tar.gz", 3LL << 30, TransferStatus::failed, 300);
  failed.error = "No connection. It will continue when you resume.";
  failed.failure = kavro::FailureKind::connection;
  // Ended: its file changed after it was sent (Send again, Remove from list).
  auto ended = record("Budget 2027.xlsx", 12LL << 20, TransferStatus::failed, 400);
  ended.error = kavro::failures::fileChanged();
  // This record and the one above share the failed status; the failure kind is what sets them
  // apart.
  ended.failure = kavro::FailureKind::fileChanged;
  // A right-to-left name, at its icon like every other.
  auto hebrew = record(QString::fromUtf8("\u05d3\u05d5\u05d7 \u05e9\u05e0\u05ea\u05d9.pdf"),
                       820000, TransferStatus::ready, 600);
  // Links whose downloads the service counted: limited, and not limited.
  auto counted = record("Quarterly report.pdf", 2400000, TransferStatus::ready, 90);
  counted.maxDownloads = 5;
  counted.password = true;
  // Agrees with the limit set above: 2 and 3 make 5. The link without a limit leaves the last two
  // numbers empty.
  counted.downloads = kavro::DownloadCounts{2, 2, 5, 3, false};
  hebrew.downloads = kavro::DownloadCounts{1, 1, std::nullopt, std::nullopt, false};
  // Newest first, from 0 to 12000 minutes old. Ids must stay unique, because the model keeps its
  // rows by id.
  s.records = {
      record("Interview raw footage.mov", 1536LL << 20, TransferStatus::preparing, 0),
      record("Holiday film.mov", 640LL << 20, TransferStatus::uploading, 2),
      record("Album masters.flac", 420LL << 20, TransferStatus::paused, 45),
      counted,
      failed,
      ended,
      hebrew,
      record("Contract draft.docx", 180000, TransferStatus::revoked, 1500),
      record("Wedding photos.zip", 900LL << 20, TransferStatus::ready, 11000, -3600),
      record("A file whose name is far too long to fit on one row of the list, so it is cut "
             "with an ellipsis.txt",
             5000, TransferStatus::ready, 12000),
  };
  s.progress["Interview raw footage.mov"] = {0, 1536LL << 20, 0, std::nullopt,
                                             TransferPhase::hashing};
  // The figures fit together: 380 MiB left at 12.4 MiB a second takes about 31 seconds.
  s.progress["Holiday film.mov"] = {260LL << 20, 640LL << 20, 12.4 * (1 << 20),
                                    std::chrono::seconds(31), TransferPhase::uploading};
  return s;
}

// Gives null while the page is not there yet or its viewModel is of another type, so callers can
// poll it.
ui::TransferListModel* listOf(QQuickWindow& window) {
  auto* page = findItem(window.contentItem(), QStringLiteral("transfers"));
  return page ? qobject_cast<ui::TransferListModel*>(page->property("viewModel").value<QObject*>())
              : nullptr;
}

bool showEveryStatus(TestApp& app, QQuickWindow& window) {
  app.context().setSection(UiContext::Section::transfers);
  ui::TransferListModel* list = nullptr;
  if (!settleUntil([&] { return (list = listOf(window)) != nullptr; }, 3000)) return false;
  // Lets the page settle on the app's own state first, since a state arriving after show() would
  // replace the one handed in.
  settle(400);
  list->show(everyStatus());
  settle(200);
  // The number of records in everyStatus(); adding or removing one there means changing it here,
  // or this scene and the hover scene fail.
  return list->count() == 10;
}

const SceneRegistration transfersScenes{
    {QStringLiteral("transfers-empty"),
     [](TestApp& app, QQuickWindow&) {
       app.context().setSection(UiContext::Section::transfers);
       // An empty page offers nothing to wait for, so a fixed time is given.
       settle(600);
       return true;
     }},
    {QStringLiteral("transfers-every-status"), showEveryStatus},
    {QStringLiteral("transfers-hover"),
     [](TestApp& app, QQuickWindow& window) {
       if (!showEveryStatus(app, window)) return false;
       // The row's object name ends in the record's id, which is the file name here.
       auto* row = findItem(window.contentItem(), QStringLiteral("transfer"
                                                                 "Row_Quarterly report.pdf"));
       if (!row) return false;
       const QPointF at = row->mapToScene(QPointF(row->width() / 2, row->height() / 2));
       // The row's centre in scene coordinates serves as the position in the window as well. No
       // button is pressed, so this is a plain hover, sent straight to the window without moving
       // the real pointer.
       QMouseEvent move(QEvent::MouseMove, at, at, window.mapToGlobal(at), Qt::NoButton,
                        Qt::NoButton, Qt::NoModifier);
       QCoreApplication::sendEvent(&window, &move);
       return settleUntil([&] { return row->property("hovered").toBool(); }, 2000);
     }},
};

}  // namespace
}  // namespace kavro::test
