import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// The transfer of this run, while it runs or stopped: its file, its phase and the buttons
// of what can be done with it now.
Panel {
    id: transfer

    required property SendPageModel model
    // The cancel button was pressed: the page asks before it revokes.
    signal revokeAsked()

    objectName: "currentTransfer"
    height: visible ? transferContent.height + 48 : 0
    padding: 24

    Column {
        id: transferContent
        width: parent.width

        Item {
            width: parent.width
            height: 48

            Rectangle {
                id: well
                width: 48
                height: 48
                radius: 12
                color: Brand.raisedSurface
                Icon {
                    anchors.centerIn: parent
                    name: Icons.forFile(transfer.model.fileName)
                    size: 24
                    color: Brand.primary
                }
            }
            Column {
                x: well.width + 14
                width: parent.width - x - pill.width - 12
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    objectName: "fileName"
                    // Left, by its icon, also for a right-to-left name.
                    horizontalAlignment: Text.AlignLeft
                    width: parent.width
                    text: transfer.model.fileName
                    font: Brand.title
                    color: Brand.text
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    width: parent.width
                    text: transfer.model.sizeLine
                    font: Brand.smallBody
                    color: Brand.mutedText
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            StatusPill {
                id: pill
                status: transfer.model.status.length > 0 ? transfer.model.status : "preparing"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
            }
        }

        Item { width: 1; height: 22 }
        Text {
            objectName: "phaseTitle"
            width: parent.width
            text: transfer.model.phaseTitle
            font: Brand.font(14, 700)
            color: Brand.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { width: 1; height: 8 }
        GradientProgress {
            objectName: "phaseBar"
            width: parent.width
            barHeight: 8
            value: transfer.model.barValue
            indeterminate: transfer.model.barIndeterminate
        }
        Item { width: 1; height: 8 }
        Text {
            objectName: "phaseSubtitle"
            width: parent.width
            text: transfer.model.phaseSubtitle
            font: Brand.smallBody
            lineHeight: Brand.smallBodyLineHeight
            color: transfer.model.subtitleIsError ? Brand.error : Brand.mutedText
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { width: 1; height: 20 }

        Item {
            width: parent.width
            height: 36
            Row {
                spacing: 8
                SendButton {
                    objectName: "pauseButton"
                    visible: transfer.model.showPause
                    enabled: transfer.model.pauseEnabled
                    text: "Pause"
                    kind: "outlined"
                    iconName: Icons.pause
                    onClicked: transfer.model.pauseCurrent()
                }
                SendButton {
                    objectName: "resumeButton"
                    visible: transfer.model.showResume
                    text: "Resume"
                    kind: "filled"
                    iconName: Icons.play
                    onClicked: transfer.model.resumeCurrent()
                }
                SendButton {
                    objectName: "sendAgainButton"
                    visible: transfer.model.showSendAgain
                    text: "Send again"
                    kind: "filled"
                    iconName: Icons.send
                    onClicked: transfer.model.sendAgainCurrent()
                }
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                SendButton {
                    objectName: "sendAnotherButton"
                    visible: transfer.model.showSendAnother
                    text: "Send another file"
                    onClicked: transfer.model.dismissCurrent()
                }
                SendButton {
                    objectName: "removeButton"
                    visible: transfer.model.showRemove
                    text: "Remove from list"
                    iconName: Icons.close
                    onClicked: transfer.model.removeCurrent()
                }
                SendButton {
                    objectName: "cancelButton"
                    visible: transfer.model.showCancel
                    text: transfer.model.cancelLabel
                    tone: Brand.error
                    iconName: Icons.close
                    onClicked: transfer.revokeAsked()
                }
            }
        }
    }
}
