import QtQuick
import KAVROFerrow.Ui

// A bordered container: 14 px corners, a 1 px outline, the given fill (surface by
// default) and padding around its child.
Rectangle {
    id: panel

    property real padding: 0
    property color fill: Brand.surface
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width + 2 * padding
    implicitHeight: holder.childrenRect.height + 2 * padding
    radius: Brand.cardRadius
    color: fill
    border.width: 1
    border.color: Brand.outline

    Item {
        id: holder
        x: panel.padding
        y: panel.padding
        width: panel.width - 2 * panel.padding
        height: childrenRect.height
    }
}
