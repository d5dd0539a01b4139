import QtQuick
import QtQuick.Shapes
import KAVROFerrow.Ui

// An icon whose glyph is filled with the brand gradient.
Shape {
    id: gradientIcon
    required property string name
    property real size: 20
    width: size
    height: size
    ShapePath {
        strokeColor: "transparent"
        fillGradient: LinearGradient {
            x1: 0
            x2: gradientIcon.size
            GradientStop { position: 0.0; color: Brand.gradientBlue }
            GradientStop { position: 0.5; color: Brand.gradientViolet }
            GradientStop { position: 1.0; color: Brand.gradientPurple }
        }
        PathText {
            x: 0
            y: 0
            font.family: Icons.family
            font.pixelSize: gradientIcon.size
            text: gradientIcon.name
        }
    }
}
