import QtQuick
import KAVROFerrow.Ui

// The frame around every page: the sidebar at the left, the page of the current section
// at the right under a strip that moves the window.
Item {
    id: shell

    Rectangle {
        id: sidebar
        width: 232
        height: parent.height
        color: Brand.surface
    }

    Item {
        id: dragStrip
        x: sidebar.width
        width: shell.width - sidebar.width
        height: 38
    }

    Loader {
        id: page
        x: sidebar.width
        y: dragStrip.height
        width: shell.width - sidebar.width
        height: shell.height - dragStrip.height
        source: "SendPage.qml"
    }
}
