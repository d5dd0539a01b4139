import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// A compact icon-only button: the icon at 18 px, in the error colour when it destroys
// something, muted otherwise; the tooltip names what it does.
AbstractButton {
    id: button

    required property string iconName
    required property string tooltip
    property bool danger: false

    implicitWidth: 30
    implicitHeight: 30
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: tooltip
    // A disabled button ignores presses from the keyboard and assistive technology too.
    Accessible.onPressAction: if (button.enabled) button.clicked()
    Keys.onReturnPressed: if (button.enabled) button.clicked()
    Keys.onEnterPressed: if (button.enabled) button.clicked()

    ToolTip.visible: hovered || visualFocus
    ToolTip.text: tooltip
    ToolTip.delay: 400

    background: Rectangle {
        radius: 8
        color: button.hovered || button.visualFocus ? Brand.raisedSurface : "transparent"
    }
    contentItem: Icon {
        name: button.iconName
        size: 18
        color: button.danger ? Brand.error : Brand.mutedText
    }
}
