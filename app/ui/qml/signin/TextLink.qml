import QtQuick
import KAVROFerrow.Ui

// A small link in the primary colour.
Text {
    id: link
    property string label
    signal activated()
    text: label
    font: Brand.font(12.5, 600)
    color: Brand.primary
    activeFocusOnTab: true
    Accessible.role: Accessible.Link
    Accessible.name: label
    Accessible.onPressAction: link.activated()
    Keys.onReturnPressed: link.activated()
    Keys.onSpacePressed: link.activated()
    HoverHandler {
        id: linkHover
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        onTapped: link.activated()
    }
    Rectangle {
        visible: linkHover.hovered || link.activeFocus
        y: link.height - 1
        width: link.width
        height: 1
        color: Brand.primary
    }
}
