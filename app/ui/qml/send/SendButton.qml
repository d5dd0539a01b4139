import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// The Send page's and link card's buttons, pill-shaped: "filled" (primary, or the tone),
// "outlined" (1 px outline, text colour) or "text" (no frame, the tone or primary).
Button {
    id: button

    property string kind: "text"
    property string iconName: ""
    // Overrides the label colour of text buttons and the fill of filled ones.
    property color tone: Brand.primary
    readonly property color labelColour: kind === "filled" ? (tone === Brand.primary ? Brand.onPrimary : Brand.white)
                                       : kind === "outlined" ? Brand.text : tone

    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    implicitHeight: 36
    leftPadding: kind === "text" ? 12 : 18
    rightPadding: leftPadding
    opacity: enabled ? 1 : 0.45
    Accessible.role: Accessible.Button
    Accessible.name: text
    // A disabled button ignores presses from the keyboard and assistive technology too.
    Accessible.onPressAction: if (button.enabled) button.clicked()
    Keys.onReturnPressed: if (button.enabled) button.clicked()
    Keys.onEnterPressed: if (button.enabled) button.clicked()

    contentItem: Row {
        spacing: 6
        Icon {
            visible: button.iconName.length > 0
            name: button.iconName
            size: 17
            color: button.labelColour
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: button.text
            font: Brand.font(13.5, 600)
            color: button.labelColour
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: height / 2
        color: button.kind === "filled" ? button.tone
             : button.hovered || button.visualFocus ? Brand.raisedSurface : "transparent"
        border.width: button.kind === "outlined" || button.visualFocus ? 1 : 0
        border.color: button.visualFocus ? Brand.primary : Brand.outline
    }
}
