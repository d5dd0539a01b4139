import QtQuick
import QtQuick.Window
import KAVROFerrow.Ui

// The one main window. The host's window manager sets its size, place, frame and title
// before showing it.
Window {
    id: window
    visible: false
    color: Brand.pageBackground

    Shell {
        anchors.fill: parent
    }

    // Ctrl-Q closes the window as its close button does; QuitGuard may ask first.
    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: window.close()
    }

    QuitQuestion {}
}
