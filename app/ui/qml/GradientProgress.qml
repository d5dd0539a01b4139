import QtQuick
import KAVROFerrow.Ui

// A progress bar with fully rounded ends on the raised-surface track: the brand gradient
// fills the value's fraction (clamped to 0…1), or, when indeterminate, a shimmer band
// sweeps across it and the value is ignored.
GradientBar {
    id: bar

    property bool indeterminate: false
    property real barHeight: 8

    implicitHeight: barHeight
    height: barHeight
    trackColor: Brand.raisedSurface
    band: indeterminate
    bandLeft: Widgets.shimmerLeft(shimmer.t, width)
    Accessible.role: Accessible.ProgressBar
    Accessible.name: indeterminate ? qsTr("Working") : Math.round(Widgets.fill(value) * 100) + " %"

    // The sweep: a band 30 % as wide as the track whose alignment runs 2.6·t − 1 over
    // each 1400 ms period, then starts again at the left.
    component Shimmer: QtObject {
        property real t: 0
        property NumberAnimation sweep: NumberAnimation {
            target: shimmer
            property: "t"
            from: 0
            to: 1
            duration: 1400
            loops: Animation.Infinite
            running: bar.indeterminate && bar.visible
        }
    }
    Shimmer {
        id: shimmer
    }
}
