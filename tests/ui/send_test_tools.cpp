/*
 * Stands in for the window system and the user in Qt Quick tests, and lets them look behind the
 * page. Drags are built as Qt drag events and sent straight to the target's window, sharing one
 * mime object kept between calls. The record and keychain helpers start from an item, find the
 * context of its QML engine and work on that context's providers, so tests with separate engines
 * do not mix. The singleton registers itself when the application object is created.
 */
#include "send_test_tools.h"

#include "memory_storage.h"
#include "providers.h"
#include "transfers_notifier.h"
#include "ui_context.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUrl>
#include <qqml.h>

namespace kavro::test {

namespace {

// The object has no parent, so the caller owns it.
QMimeData* filesMime(const QStringList& paths) {
  auto* mime = new QMimeData;
  QList<QUrl> urls;
  for (const auto& path : paths) urls << QUrl::fromLocalFile(path);
  mime->setUrls(urls);
  return mime;
}

QPointF centreOf(QQuickItem* target) {
  return target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
}

// The window system hands a drag's data to every event of the drag; it lives until the drop.
QMimeData* dragData = nullptr;

// The item must belong to a QML engine, since the context is looked up through it.
TransfersNotifier& transfersOf(QQuickItem* item) {
  return ui::UiContext::of(qmlEngine(item)).providers().transfersProvider();
}

}  // namespace

bool SendTestTools::dragEnter(QQuickItem* target, const QStringList& paths) {
  // Frees the data of the previous drag; for the first one the pointer is null and delete does
  // nothing. Data is released here and not after a drop or a leave, so the last drag's data stays
  // allocated.
  delete dragData;
  dragData = filesMime(paths);
  const QPoint at = centreOf(target).toPoint();
  QDragEnterEvent enter(at, Qt::CopyAction, dragData, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target->window(), &enter);
  QDragMoveEvent move(at, Qt::CopyAction, dragData, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target->window(), &move);
  // The answer is taken from the move, the later of the two events.
  return move.isAccepted();
}

void SendTestTools::dragLeave(QQuickItem* target) {
  QDragLeaveEvent leave;
  QCoreApplication::sendEvent(target->window(), &leave);
}

bool SendTestTools::dropFiles(QQuickItem* target, const QStringList& paths) {
  dragEnter(target, paths);
  // dragEnter has to run first because it fills dragData. Its own answer is ignored; what counts
  // is whether the drop was accepted.
  QDropEvent drop(centreOf(target), Qt::CopyAction, dragData, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target->window(), &drop);
  return drop.isAccepted();
}

QString SendTestTools::clipboardText() const { return QGuiApplication::clipboard()->text(); }

void SendTestTools::setClipboardText(const QString& text) const {
  QGuiApplication::clipboard()->setText(text);
}

QString SendTestTools::recordStatus(QQuickItem* item, const QString& id) const {
  const auto& state = transfersOf(item).value().value();
  // A missing state and an unknown id both end in an empty string.
  const auto record = state ? state->byId(id) : std::nullopt;
  return record ? statusName(record->status) : QString();
}

int SendTestTools::recordCount(QQuickItem* item) const {
  const auto& state = transfersOf(item).value().value();
  return state ? int(state->records.size()) : 0;
}

void SendTestTools::revoke(QQuickItem* item, const QString& id) const {
  transfersOf(item).revoke(id);
}

void SendTestTools::failKeychainReads(QQuickItem* item, bool fail) const {
  const auto& platform = ui::UiContext::of(qmlEngine(item)).providers().platform();
  // Only the in-memory storage can be told to fail; with another kind the cast gives null and the
  // call does nothing.
  if (auto storage = std::dynamic_pointer_cast<MemoryStorage>(platform->secureStorage))
    storage->setFailReads(fail);
}

QString SendTestTools::decodeQr(QQuickItem* item) const {
  const QImage window = item->window()->grabWindow();
  // Only the code and a little of the white box around it: the rest of the page is noise
  // to the decoder.
  const QRectF area = item->mapRectToScene(QRectF(-8, -8, item->width() + 16, item->height() + 16));
  // toAlignedRect grows the area outward to whole pixels, so a fractional position does not shave
  // the edge of the code.
  const QImage code = window.copy(area.toAlignedRect());
  QTemporaryDir dir;
  const QString png = dir.filePath(QStringLiteral("qr.png"));
  if (!code.save(png)) return {};
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), png});
  // False when zbarimg cannot be started as well as when it takes over 20 seconds, so a machine
  // without it gets an empty string.
  if (!zbar.waitForFinished(20000)) return {};
  QString text = QString::fromUtf8(zbar.readAllStandardOutput());
  // The tool ends its output with a newline; dropping it lets the text be compared directly with a
  // link.
  if (text.endsWith(u'\n')) text.chop(1);
  return text;
}

void registerSendTestTools() {
  qmlRegisterSingletonType<SendTestTools>("KAVROFerrow.SendTest", 1, 0, "SendTools",
                                          [](QQmlEngine*, QJSEngine*) -> QObject* {
                                            // The QML engine takes ownership of the returned
                                            // object, so it is not deleted here.
                                            return new SendTestTools;
                                          });
}
// Runs during construction of the application object, so the import exists before QML that uses it
// is loaded.
Q_COREAPP_STARTUP_FUNCTION(registerSendTestTools)

}  // namespace kavro::test
