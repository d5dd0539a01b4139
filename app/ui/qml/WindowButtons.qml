import QtQuick
import KAVROFerrow.Ui

// Close, minimise and maximise, drawn by the application in the sidebar's top-left
// corner since the window has no system title bar.
Row {
    id: buttons
    spacing: 2

    component WindowButton: QuietButton {
        implicitWidth: 26
        implicitHeight: 26
    }

    WindowButton {
        objectName: "windowClose"
        iconName: Icons.windowClose
        tooltip: qsTr("Close")
        onClicked: ShellModel.closeWindow(buttons)
    }
    WindowButton {
        objectName: "windowMinimize"
        iconName: Icons.windowMinimize
        tooltip: qsTr("Minimise")
        onClicked: ShellModel.minimizeWindow(buttons)
    }
    WindowButton {
        objectName: "windowMaximize"
        readonly property bool maximized: buttons.Window.window
                                          && buttons.Window.window.visibility === Window.Maximized
        iconName: maximized ? Icons.windowRestore : Icons.windowMaximize
        tooltip: maximized ? qsTr("Restore") : qsTr("Maximise")
        onClicked: ShellModel.toggleMaximized(buttons)
    }
}
