#pragma once
// The file picker of the desktop: the desktop's own file chooser through the XDG desktop
// portal (org.freedesktop.portal.FileChooser), parented to the main window, so every
// desktop (GNOME, KDE, a sandbox) shows its usual dialog. Where no portal answers (none
// installed, or none with a file chooser), Qt's own widget dialog opens instead, which
// needs nothing from the desktop; that is not a failure and is not reported as one.
//
// The portal is called over D-Bus directly rather than through a Qt platform theme: a
// theme is chosen by the desktop's environment and may not be the portal's, and only the
// call itself tells whether a portal answers, which the fallback needs to know.

#include "file_picker.h"

#include <QPointer>
#include <QWindow>

namespace kavro::host {

class DesktopFilePicker final : public FilePicker {
 public:
  // window: the main window the picker belongs to (may be set later).
  explicit DesktopFilePicker(QWindow* window = nullptr) : _window(window) {}
  void setWindow(QWindow* window) { _window = window; }
  QCoro::Task<std::optional<QString>> pickFile() override;

 private:
  // Absent when no portal answered; an empty optional inside when it was cancelled.
  QCoro::Task<std::optional<std::optional<QString>>> _fromPortal();
  QCoro::Task<std::optional<QString>> _fromWidgetDialog();

  QPointer<QWindow> _window;
  bool _picking = false;
};

}  // namespace kavro::host
