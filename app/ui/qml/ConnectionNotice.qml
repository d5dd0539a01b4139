import QtQuick
import KAVROFerrow.Ui

// The window's word when the connection comes back while transfers wait for it: "Connection
// is back." with "Resume", which resumes them all. It goes when acted on, dismissed, or
// when no transfer waits any more; with the Settings switch on it never shows, since they
// resume by themselves. Drawn as the update notice is.
Rectangle {
    id: notice

    visible: ConnectionNotices.shown
    width: 380
    height: noticeRow.height + 24
    radius: 12
    color: Brand.surface
    border.width: 1
    border.color: Brand.outline
    Accessible.role: Accessible.AlertMessage
    Accessible.name: ConnectionNotices.text

    Row {
        id: noticeRow
        x: 14
        y: 12
        width: parent.width - 28
        spacing: 10
        Icon {
            name: Icons.wifi
            size: 18
            color: Brand.success
        }
        Column {
            width: parent.width - 18 - 10 - dismiss.width - 10
            spacing: 8
            Text {
                objectName: "connectionNoticeText"
                width: parent.width
                text: ConnectionNotices.text
                font: Brand.font(13)
                lineHeight: 1.3
                color: Brand.text
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            SendButton {
                objectName: "connectionNoticeAction"
                kind: "filled"
                text: ConnectionNotices.actionLabel
                iconName: Icons.play
                onClicked: ConnectionNotices.resume()
            }
        }
        QuietButton {
            id: dismiss
            objectName: "connectionNoticeDismiss"
            iconName: Icons.close
            tooltip: "Dismiss"
            onClicked: ConnectionNotices.dismiss()
        }
    }
}
