import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// The frame around every page: the sidebar at the left; at the right a 38 px strip that
// moves the window and, under it, the page of the current section. A change of section
// replaces the page (a new one each time) with a 180 ms cross-fade.
Item {
    id: shell

    readonly property var pages: ["SendPage.qml", "TransfersPage.qml", "SettingsPage.qml"]
    readonly property var pageKeys: ["send", "transfers", "settings"]

    Rectangle {
        anchors.fill: parent
        color: Brand.pageBackground
    }

    Sidebar {
        id: sidebar
        objectName: "sidebar"
        height: parent.height
    }

    DragArea {
        id: dragStrip
        objectName: "dragStrip"
        x: sidebar.width
        width: shell.width - sidebar.width
        height: 38
    }

    StackView {
        id: stack
        objectName: "pageStack"
        x: sidebar.width
        y: dragStrip.height
        width: shell.width - sidebar.width
        height: shell.height - dragStrip.height
        Component.onCompleted: stack.push(shell.pages[ShellModel.section],
                                          {objectName: shell.pageKeys[ShellModel.section]},
                                          StackView.Immediate)

        replaceEnter: Transition {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 180; easing.type: Easing.OutCubic }
        }
        replaceExit: Transition {
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 180 }
        }
    }

    Connections {
        target: ShellModel
        function onSectionChanged() {
            stack.replace(null, shell.pages[ShellModel.section], {objectName: shell.pageKeys[ShellModel.section]})
        }
        function onSignInRequested() {
            SignInDialog.show(shell)
        }
    }

    // The window's notices, stacked at the bottom right, where they never cover a page's
    // header (its title, its counts, "Clear finished"); a hidden one takes no room.
    Column {
        anchors.right: parent.right
        anchors.rightMargin: 24
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        z: 10
        spacing: 8
        UpdateNotice {
            objectName: "updateNotice"
        }
        ConnectionNotice {
            objectName: "connectionNotice"
        }
    }

    CopyNotice {
        objectName: "copyNotice"
        anchors.horizontalCenter: stack.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        z: 10
    }
}
