import QtQuick
import KAVROFerrow.Ui

// One icon of the outlined icon font, by its name in Icons, in the given colour.
Text {
    required property string name
    property real size: 18

    text: name
    color: Brand.mutedText
    font.family: Icons.family
    font.pixelSize: Math.round(size)
    font.letterSpacing: 0
    width: Math.round(size)
    height: Math.round(size)
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    renderType: Text.QtRendering
    // Icons sit beside a text or inside a named control, which carries the meaning.
    Accessible.ignored: true
}
