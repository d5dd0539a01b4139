import QtQuick
import KAVROFerrow.Ui

// The floating "Link copied" notice of one window: 220 px wide, for 1600 ms. A second
// copy replaces the notice shown instead of queueing behind it.
Rectangle {
    id: notice

    width: 220
    height: 44
    radius: 12
    color: Brand.surface
    border.width: 1
    border.color: Brand.outline
    visible: false
    Accessible.role: Accessible.AlertMessage
    Accessible.name: Widgets.linkCopied

    function show() {
        notice.visible = true
        hide.restart()
    }

    Timer {
        id: hide
        interval: Widgets.noticeMs
        onTriggered: notice.visible = false
    }
    Connections {
        target: Widgets
        function onLinkCopied(window) {
            if (window === notice.Window.window)
                notice.show()
        }
    }
    Row {
        anchors.centerIn: parent
        spacing: 8
        Icon {
            name: Icons.tick
            size: 18
            color: Brand.success
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "noticeText"
            text: Widgets.linkCopied
            font: Brand.body
            color: Brand.text
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
