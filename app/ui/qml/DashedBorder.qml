import QtQuick
import KAVROFerrow.Ui

// A dashed rounded frame behind its child: outline colour when idle, the brand gradient
// when active.
Item {
    id: frame

    property real radius: 18
    property bool active: false
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    DashPainter {
        anchors.fill: parent
        radius: frame.radius
        active: frame.active
        outlineColor: Brand.outline
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
