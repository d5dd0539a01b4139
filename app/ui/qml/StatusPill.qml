import QtQuick
import KAVROFerrow.Ui

// A compact chip naming a transfer's status: a 6 px dot and the label in the status
// colour on the same colour at 12 % opacity, with fully rounded ends.
Rectangle {
    id: pill

    // The status by its stored name: "preparing", "uploading", "paused", "ready", …
    required property string status
    readonly property color tone: Brand[Widgets.statusRole(status)]
    readonly property string label: Widgets.statusLabel(status)

    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
    Accessible.role: Accessible.StaticText
    Accessible.name: label

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6

        Rectangle {
            width: 6
            height: 6
            radius: 3
            color: pill.tone
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "statusLabel"
            text: pill.label
            color: pill.tone
            font: Brand.font(11.5, 700, 0.2)
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
