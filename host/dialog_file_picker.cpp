/*
 * Builds a Qt Quick file dialog from inline QML, opens it and suspends the coroutine until the
 * user answers; the result is a local path or nullopt.
 */
#include "dialog_file_picker.h"

#include <QQmlComponent>
#include <QUrl>
#include <qcoro/qcorosignal.h>

#include <memory>

namespace kavro::host {

QCoro::Task<std::optional<QString>> DialogFilePicker::pickFile() {
  if (!_engine) co_return std::nullopt;
  QQmlComponent component(_engine.data());
  component.setData("import QtQuick.Dialogs\nFileDialog { fileMode: FileDialog.OpenFile }",
                    QUrl(QStringLiteral("qrc:/kavroferrow/FilePicker.qml")));
  std::unique_ptr<QObject> dialog(component.create());
  if (!dialog) {
    qWarning("The file dialog could not be made: %s", qPrintable(component.errorString()));
    co_return std::nullopt;
  }
  // Lives in the coroutine frame beside dialog, so both outlast the co_await below.
  DialogOutcome outcome;
  // String-based connect, because the QML dialog is known here only as a QObject.
  QObject::connect(dialog.get(), SIGNAL(accepted()), &outcome, SLOT(accepted()));
  QObject::connect(dialog.get(), SIGNAL(rejected()), &outcome, SLOT(rejected()));
  QMetaObject::invokeMethod(dialog.get(), "open");
  const bool accepted = co_await qCoro(&outcome, &DialogOutcome::done);
  if (!accepted) co_return std::nullopt;
  const QUrl chosen = dialog->property("selectedFile").toUrl();
  // toLocalFile() gives an empty string for a URL that is not a local file.
  if (!chosen.isLocalFile()) co_return std::nullopt;
  co_return chosen.toLocalFile();
}

}  // namespace kavro::host
