import QtQuick
import KAVROFerrow.Ui

// The window's word about updates: a newer version (with a button that opens where to get
// it), "up to date" after "Check now", or why a check failed; UpdateNotices says how long
// it stays. Nothing is downloaded or installed without the user.
Rectangle {
    id: notice

    readonly property color tone: UpdateNotices.kind === "failed" ? Brand.error
                                : UpdateNotices.kind === "available" ? Brand.primary : Brand.success

    visible: UpdateNotices.shown
    width: 380
    height: noticeRow.height + 24
    radius: 12
    color: Brand.surface
    border.width: 1
    border.color: Brand.outline
    Accessible.role: Accessible.AlertMessage
    Accessible.name: UpdateNotices.text

    Row {
        id: noticeRow
        x: 14
        y: 12
        width: parent.width - 28
        spacing: 10
        Icon {
            name: UpdateNotices.kind === "failed" ? Icons.errorSign
                : UpdateNotices.kind === "available" ? Icons.update : Icons.tick
            size: 18
            color: notice.tone
        }
        Column {
            width: parent.width - 18 - 10 - dismiss.width - 10
            spacing: 8
            Text {
                objectName: "updateNoticeText"
                width: parent.width
                text: UpdateNotices.text
                font: Brand.font(13)
                lineHeight: 1.3
                color: Brand.text
                wrapMode: Text.Wrap
            }
            SendButton {
                objectName: "updateNoticeAction"
                visible: UpdateNotices.actionLabel.length > 0
                kind: "filled"
                text: UpdateNotices.actionLabel
                iconName: Icons.update
                onClicked: UpdateNotices.openAction()
            }
        }
        QuietButton {
            id: dismiss
            objectName: "updateNoticeDismiss"
            iconName: Icons.close
            tooltip: "Dismiss"
            onClicked: UpdateNotices.dismiss()
        }
    }
}
