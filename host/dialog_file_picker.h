#pragma once
// The file picker of the desktop: Qt Quick's FileDialog (Qt draws it where the desktop
// offers no native one), for one file, without a type filter or a start folder.

#include "file_picker.h"

#include <QPointer>
#include <QQmlEngine>

namespace kavro::host {

class DialogFilePicker final : public FilePicker {
 public:
  explicit DialogFilePicker(QQmlEngine& engine) : _engine(&engine) {}
  QCoro::Task<std::optional<QString>> pickFile() override;

 private:
  QPointer<QQmlEngine> _engine;
};

// Turns the dialog's accepted / rejected signals into one typed signal to await.
class DialogOutcome : public QObject {
  Q_OBJECT
 public slots:
  void accepted() { emit done(true); }
  void rejected() { emit done(false); }
 signals:
  void done(bool accepted);
};

}  // namespace kavro::host
