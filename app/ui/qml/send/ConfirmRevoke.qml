import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import KAVROFerrow.Ui

// The question before a revoke: "Keep" closes with no, "Revoke" with yes; Escape, or a
// press outside, counts as no. Only a yes emits confirmed.
Dialog {
    id: dialog

    property string heading: ""
    property string body: ""
    signal confirmed()

    objectName: "confirmRevoke"
    modal: true
    anchors.centerIn: T.Overlay.overlay
    width: 400
    padding: 24
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onOpened: keep.forceActiveFocus()

    background: Rectangle {
        radius: 16
        color: Brand.surface
        border.width: 1
        border.color: Brand.outline
    }
    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.35)
    }

    contentItem: Column {
        spacing: 10
        Accessible.role: Accessible.Dialog
        Accessible.name: dialog.heading
        Text {
            width: parent.width
            text: dialog.heading
            font: Brand.title
            color: Brand.text
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            width: parent.width
            text: dialog.body
            font: Brand.body
            lineHeight: Brand.bodyLineHeight
            color: Brand.mutedText
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item {
            width: 1
            height: 8
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            SendButton {
                id: keep
                objectName: "keepButton"
                text: "Keep"
                KeyNavigation.tab: revoke
                onClicked: dialog.close()
            }
            SendButton {
                id: revoke
                objectName: "revokeButton"
                text: "Revoke"
                kind: "filled"
                tone: Brand.error
                KeyNavigation.tab: keep
                onClicked: {
                    dialog.close()
                    dialog.confirmed()
                }
            }
        }
    }
}
