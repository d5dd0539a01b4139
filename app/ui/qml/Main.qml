import QtQuick
import KAVROFerrow.Ui
import QtQuick.Window

// The one main window. The host's window manager applies its size, place, frame and
// title before showing it.
Window {
    id: window
    visible: false
    color: Brand.pageBackground

    Shell {
        anchors.fill: parent
    }
}
