import QtQuick
import KAVROFerrow.Ui

// A circle filled with the brand gradient, casting a violet shadow (35 %, 8 px down,
// blur 24), with the icon in white at 0.46 × the diameter.
Item {
    id: badge

    required property string icon
    property real diameter: 64

    width: diameter
    height: diameter

    SoftShadow {
        x: -24
        y: 8 - 24
        width: badge.diameter + 48
        height: badge.diameter + 48
        blur: 24
        cornerRadius: badge.diameter / 2
        color: Qt.rgba(Brand.gradientViolet.r, Brand.gradientViolet.g, Brand.gradientViolet.b, 0.35)
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        gradient: BrandGradient {}
    }
    Icon {
        anchors.centerIn: parent
        name: badge.icon
        size: badge.diameter * 0.46
        color: Brand.white
    }
}
