import QtQuick
import KAVROFerrow.Ui

// A drag-to-move area of the window (it has no system title bar): press and drag moves
// the window through the window system, a double click maximises or restores it.
MouseArea {
    id: area

    property point pressedAt
    property bool dragging: false
    // Set when the window system would not take the drag: the area moves the window.
    property bool movingByHand: false

    acceptedButtons: Qt.LeftButton
    onPressed: mouse => {
        pressedAt = Qt.point(mouse.x, mouse.y)
        dragging = false
        movingByHand = false
    }
    onPositionChanged: mouse => {
        if (!pressed)
            return
        const dx = mouse.x - pressedAt.x
        const dy = mouse.y - pressedAt.y
        if (!dragging && Math.abs(dx) + Math.abs(dy) >= 4) {
            dragging = true
            movingByHand = !ShellModel.startWindowDrag(area)
            // The window system now owns the drag and the release never reaches this
            // area: let go of the press so the next click starts afresh.
            if (!movingByHand) {
                area.enabled = false
                area.enabled = true
            }
        }
        if (movingByHand) {
            area.Window.window.x += dx
            area.Window.window.y += dy
        }
    }
    onReleased: {
        dragging = false
        movingByHand = false
    }
    onDoubleClicked: ShellModel.toggleMaximized(area)
}
