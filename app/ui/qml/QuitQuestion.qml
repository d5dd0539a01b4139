import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import KAVROFerrow.Ui

// The question when the window is closed while a file is being sent. QuitGuard decides
// when it shows and what it says; Escape, or a press outside, counts as "Keep sending".
Dialog {
    id: dialog

    objectName: "quitQuestion"
    modal: true
    anchors.centerIn: T.Overlay.overlay
    width: 400
    padding: 24
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onOpened: keep.forceActiveFocus()
    // Closed by Escape or a press outside: the guard hears the answer.
    onClosed: if (QuitGuard.asking) QuitGuard.keepSending()

    Connections {
        target: QuitGuard
        function onAskingChanged() {
            if (QuitGuard.asking)
                dialog.open()
            else
                dialog.close()
        }
    }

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
        spacing: 18
        Accessible.role: Accessible.Dialog
        Accessible.name: QuitGuard.question
        Text {
            objectName: "quitQuestionText"
            width: parent.width
            text: QuitGuard.question
            font: Brand.title
            color: Brand.text
            wrapMode: Text.Wrap
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            SendButton {
                id: keep
                objectName: "keepSendingButton"
                text: QuitGuard.keepLabel
                kind: "filled"
                KeyNavigation.tab: quit
                onClicked: QuitGuard.keepSending()
            }
            SendButton {
                id: quit
                objectName: "quitButton"
                text: QuitGuard.quitLabel
                kind: "outlined"
                KeyNavigation.tab: keep
                onClicked: QuitGuard.quit()
            }
        }
    }
}
