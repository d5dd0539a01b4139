import QtQuick
import QtQuick.Shapes
import KAVROFerrow.Ui

// The plan card at the foot of the sidebar: the plan label in brand-gradient letters with
// its seal or lock, what the plan allows and, on Free, the sign-in or renew link.
Panel {
    id: card

    padding: 14
    fill: Brand.raisedSurface
    implicitHeight: body.height + 2 * padding

    Column {
        id: body
        width: parent.width

        Item {
            width: parent.width
            height: Math.max(labelMetrics.height, 15)

            TextMetrics {
                id: labelMetrics
                font: Brand.font(12, 800, 1.0)
                text: ShellModel.planLabel
            }
            // The label's letters are filled with the brand gradient.
            Shape {
                objectName: "planLabel"
                width: labelMetrics.advanceWidth
                height: labelMetrics.height
                anchors.verticalCenter: parent.verticalCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: ShellModel.planLabel
                ShapePath {
                    strokeColor: "transparent"
                    fillGradient: LinearGradient {
                        x1: 0
                        x2: labelMetrics.advanceWidth
                        GradientStop { position: 0.0; color: Brand.gradientBlue }
                        GradientStop { position: 0.5; color: Brand.gradientViolet }
                        GradientStop { position: 1.0; color: Brand.gradientPurple }
                    }
                    PathText {
                        x: 0
                        y: 0
                        font: labelMetrics.font
                        text: ShellModel.planLabel
                    }
                }
            }
            Icon {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                name: ShellModel.planIcon
                size: 15
                color: Brand.mutedText
            }
        }
        Item {
            width: 1
            height: 6
        }
        Text {
            objectName: "planLine"
            width: parent.width
            text: ShellModel.planLine
            font: Brand.font(12)
            lineHeight: 1.4
            color: Brand.mutedText
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item {
            width: 1
            height: 8
            visible: link.visible
        }
        AbstractButtonLink {
            id: link
        }
    }

    component AbstractButtonLink: Item {
        objectName: "planLink"
        visible: ShellModel.planLink.length > 0
        width: linkText.implicitWidth + 8
        height: linkText.implicitHeight + 6
        activeFocusOnTab: visible
        Accessible.role: Accessible.Link
        Accessible.name: ShellModel.planLink
        Accessible.onPressAction: ShellModel.openPlan()
        Keys.onReturnPressed: ShellModel.openPlan()
        Keys.onEnterPressed: ShellModel.openPlan()
        Keys.onSpacePressed: ShellModel.openPlan()

        Rectangle {
            anchors.fill: parent
            radius: 6
            color: hover.hovered || parent.activeFocus ? Qt.rgba(Brand.primary.r, Brand.primary.g, Brand.primary.b, 0.08)
                                                       : "transparent"
        }
        Text {
            id: linkText
            x: 4
            y: 3
            text: ShellModel.planLink
            font: Brand.font(12, 700)
            color: Brand.primary
        }
        HoverHandler {
            id: hover
            cursorShape: Qt.PointingHandCursor
        }
        TapHandler {
            onTapped: ShellModel.openPlan()
        }
    }
}
