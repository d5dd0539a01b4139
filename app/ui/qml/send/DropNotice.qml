import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// Why a drop was not taken (more than one file, a folder), under the drop zone.
Rectangle {
    id: notice

    // Empty: no notice.
    property string text: ""

    objectName: "oneFileNotice"
    visible: text.length > 0
    height: noticeRow.height + 20
    radius: 10
    color: Qt.rgba(Brand.error.r, Brand.error.g, Brand.error.b, 0.08)
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text

    Row {
        id: noticeRow
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Icon {
            name: Icons.info
            size: 16
            color: Brand.error
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "noticeText"
            text: notice.text
            font: Brand.font(13, 600)
            color: Brand.error
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
