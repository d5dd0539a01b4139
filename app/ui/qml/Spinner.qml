import QtQuick
import QtQuick.Shapes
import KAVROFerrow.Ui

// A small progress spinner: three quarters of a ring turning once every 900 ms.
Item {
    id: spinner

    property color color: Brand.mutedText
    property real stroke: 2

    implicitWidth: 14
    implicitHeight: 14
    Accessible.role: Accessible.Animation
    Accessible.name: "Working"

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeColor: spinner.color
            strokeWidth: spinner.stroke
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: spinner.width / 2
                centerY: spinner.height / 2
                radiusX: (spinner.width - spinner.stroke) / 2
                radiusY: (spinner.height - spinner.stroke) / 2
                startAngle: 0
                sweepAngle: 270
            }
        }
    }
    RotationAnimator on rotation {
        from: 0
        to: 360
        duration: 900
        loops: Animation.Infinite
        running: spinner.visible
    }
}
