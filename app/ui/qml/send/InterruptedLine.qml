import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// Transfers the last run left unfinished: one line and the user's word to resume.
Rectangle {
    id: line

    required property SendPageModel model

    objectName: "interruptedLine"
    visible: line.model.interruptedLine.length > 0
    height: visible ? 52 : 0
    radius: 10
    color: Qt.rgba(Brand.primary.r, Brand.primary.g, Brand.primary.b, 0.08)

    Row {
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Icon {
            name: Icons.pause
            size: 16
            color: Brand.primary
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "interruptedText"
            text: line.model.interruptedLine
            font: Brand.font(13, 600)
            color: Brand.text
            anchors.verticalCenter: parent.verticalCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    SendButton {
        objectName: "resumeAllButton"
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: "Resume all"
        kind: "filled"
        iconName: Icons.play
        onClicked: line.model.resumeAll()
    }
}
