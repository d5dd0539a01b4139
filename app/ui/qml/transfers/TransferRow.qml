import QtQuick
import KAVROFerrow.Ui

// One transfer of the Transfers page: its file, sub-line, status and actions, and while it
// runs or can resume, a 4 px bar. The row is a Panel raised while hovered and drawn at 60 %
// when revoked or expired. Its data are the list model's roles.
Panel {
    id: row

    required property string recordId
    required property string name
    required property string subLine
    required property string status
    required property bool dimmed
    required property bool subLineIsError
    required property bool offersCopyLink
    required property bool offersPause
    required property bool offersResume
    required property bool offersSendAgain
    required property bool offersRevoke
    required property bool offersRemove
    required property bool showBar
    required property real barValue
    required property bool barIndeterminate
    // The list model whose actions the buttons call.
    property QtObject list: null
    readonly property bool hovered: hover.hovered

    objectName: "transferRow_" + recordId
    padding: 14
    height: implicitHeight
    fill: hovered ? Qt.rgba(Brand.raisedSurface.r, Brand.raisedSurface.g, Brand.raisedSurface.b, 0.5)
                  : Brand.surface
    opacity: dimmed ? 0.6 : 1
    Accessible.role: Accessible.ListItem
    Accessible.name: name + ", " + pill.label + ". " + subLine

    HoverHandler {
        id: hover
    }

    Column {
        width: parent.width

        Item {
            width: parent.width
            height: Math.max(texts.height, actions.height)

            Icon {
                id: fileIcon
                anchors.verticalCenter: parent.verticalCenter
                name: Icons.forFile(row.name)
                size: 22
                color: row.dimmed ? Brand.mutedText : Brand.primary
            }
            Column {
                id: texts
                x: fileIcon.width + 12
                width: pill.x - x - 12
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    objectName: "rowName"
                    // Left, by its icon, also for a right-to-left name.
                    horizontalAlignment: Text.AlignLeft
                    width: parent.width
                    text: row.name
                    font: Brand.font(14, 700)
                    lineHeight: 1.3
                    color: Brand.text
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    objectName: "rowSubLine"
                    // Left, by its icon, also for a right-to-left name.
                    horizontalAlignment: Text.AlignLeft
                    width: parent.width
                    text: row.subLine
                    font: Brand.font(12)
                    lineHeight: Brand.smallBodyLineHeight
                    color: row.subLineIsError ? Brand.error : Brand.mutedText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            StatusPill {
                id: pill
                anchors.right: actions.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                status: row.status
            }
            Row {
                id: actions
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2

                QuietButton {
                    objectName: "copyLink"
                    visible: row.offersCopyLink
                    iconName: Icons.copy
                    tooltip: "Copy link"
                    onClicked: row.list.copyLink(row.recordId)
                }
                QuietButton {
                    objectName: "pause"
                    visible: row.offersPause
                    iconName: Icons.pause
                    tooltip: "Pause"
                    onClicked: row.list.pause(row.recordId)
                }
                QuietButton {
                    objectName: "resume"
                    visible: row.offersResume
                    iconName: Icons.play
                    tooltip: "Resume"
                    onClicked: row.list.resume(row.recordId)
                }
                QuietButton {
                    objectName: "sendAgain"
                    visible: row.offersSendAgain
                    iconName: Icons.send
                    tooltip: "Send again"
                    onClicked: row.list.sendAgain(row.recordId)
                }
                QuietButton {
                    objectName: "revoke"
                    visible: row.offersRevoke
                    iconName: Icons.block
                    tooltip: "Revoke — delete from server"
                    danger: true
                    onClicked: row.list.revoke(row.recordId)
                }
                QuietButton {
                    objectName: "remove"
                    visible: row.offersRemove
                    iconName: Icons.close
                    tooltip: "Remove from list"
                    onClicked: row.list.remove(row.recordId)
                }
            }
        }
        Item {
            width: 1
            height: 10
            visible: row.showBar
        }
        GradientProgress {
            objectName: "rowBar"
            visible: row.showBar
            width: parent.width
            barHeight: 4
            value: row.barValue
            indeterminate: row.barIndeterminate
        }
    }
}
