import QtQuick
import KAVROFerrow.Ui

// The brand mark as a square of the given edge: the 64 px asset up to 64 px, the 256 px
// one above.
Image {
    property real edge: 28

    width: edge
    height: edge
    source: Widgets.markSource(edge)
    sourceSize: Qt.size(edge > 64 ? 256 : 64, edge > 64 ? 256 : 64)
    fillMode: Image.PreserveAspectFit
    smooth: true
    mipmap: true
    Accessible.role: Accessible.Graphic
    Accessible.name: "KAVROFerrow"
}
