import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// Where a file is dropped, or clicked to choose one: lit while a drag with files is over
// it or the pointer rests on it.
DropArea {
    id: dropTarget

    required property SendPageModel model
    // True while a drag with files is over the zone.
    property bool dragging: false

    objectName: "dropZone"
    height: zone.height
    keys: ["text/uri-list"]
    onEntered: drag => dropTarget.dragging = drag.hasUrls
    onExited: dropTarget.dragging = false
    onDropped: drop => {
        dropTarget.dragging = false
        dropTarget.model.drop(drop.urls)
        drop.accept(Qt.CopyAction)
    }

    Item {
        id: zone
        readonly property bool lit: dropTarget.dragging || tap.containsMouse

        width: parent.width
        height: zoneContent.height + 112
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: "Drop a file here, or choose a file from this computer"
        Accessible.onPressAction: dropTarget.model.pick()
        Keys.onReturnPressed: dropTarget.model.pick()
        Keys.onEnterPressed: dropTarget.model.pick()
        Keys.onSpacePressed: dropTarget.model.pick()

        SoftShadow {
            x: -40
            y: 12 - 40
            width: zone.width + 80
            height: zone.height + 80
            blur: 40
            cornerRadius: 18
            color: Qt.rgba(Brand.gradientViolet.r, Brand.gradientViolet.g, Brand.gradientViolet.b, 0.10)
            opacity: zone.lit ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 160 } }
        }
        Rectangle {
            anchors.fill: parent
            radius: 18
            color: dropTarget.dragging ? Qt.rgba(Brand.primary.r, Brand.primary.g, Brand.primary.b, 0.06)
                                 : Brand.surface
            Behavior on color { ColorAnimation { duration: 160 } }
        }
        DashedBorder {
            anchors.fill: parent
            radius: 18
            active: zone.lit || zone.activeFocus
        }
        Column {
            id: zoneContent
            y: 56
            width: parent.width
            spacing: 0

            GradientBadge {
                anchors.horizontalCenter: parent.horizontalCenter
                icon: Icons.arrowUp
                diameter: 64
                scale: dropTarget.dragging ? 1.08 : 1.0
                Behavior on scale { NumberAnimation { duration: 160 } }
            }
            Item { width: 1; height: 22 }
            Text {
                objectName: "dropTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: dropTarget.dragging ? "Release to encrypt and send" : "Drop a file here"
                font: Brand.font(19, 700)
                color: Brand.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item { width: 1; height: 6 }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                Text {
                    text: "or "
                    font: Brand.smallBody
                    color: Brand.mutedText
                }
                Text {
                    text: "choose a file"
                    font: Brand.font(12.5, 700)
                    color: Brand.primary
                }
                Text {
                    text: " from this computer"
                    font: Brand.smallBody
                    color: Brand.mutedText
                }
            }
        }
        MouseArea {
            id: tap
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: dropTarget.model.pick()
        }
    }
}
