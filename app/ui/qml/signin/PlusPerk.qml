import QtQuick
import KAVROFerrow.Ui

// One Plus perk: its icon in the brand gradient, its value and caption, a third wide.
Column {
    id: perk
    required property string icon
    required property string value
    required property string caption
    width: parent ? parent.width / 3 : 0
    spacing: 2
    Accessible.role: Accessible.StaticText
    Accessible.name: value + " " + caption
    GradientIcon {
        anchors.horizontalCenter: parent.horizontalCenter
        name: perk.icon
        size: 20
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: perk.value
        font: Brand.font(14, 700)
        color: Brand.text
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: perk.caption
        font: Brand.font(11.5)
        color: Brand.mutedText
    }
}
