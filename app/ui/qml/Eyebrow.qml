import QtQuick
import KAVROFerrow.Ui

// A section label: its text in capitals, in the label style.
Text {
    required property string label

    text: label.toUpperCase()
    font: Brand.label
    color: Brand.mutedText
    Accessible.role: Accessible.StaticText
    Accessible.name: label
}
