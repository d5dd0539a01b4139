import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// The fixed sidebar: window buttons, the header (mark and wordmark, a drag area), the
// three navigation items and the plan card.
Rectangle {
    id: sidebar

    width: 232
    color: Brand.surface

    // A navigation row: hover and selection tint it, a count pill sits at its right end.
    component NavItem: AbstractButton {
        id: item

        required property int section
        required property string label
        required property string iconName
        property string count: ""
        readonly property bool selected: ShellModel.section === section

        width: parent ? parent.width : 0
        height: 38
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.PageTab
        Accessible.name: count.length > 0 ? label + ", " + count : label
        Accessible.selected: selected
        Accessible.onPressAction: item.clicked()
        Keys.onReturnPressed: item.clicked()
        Keys.onEnterPressed: item.clicked()
        onClicked: ShellModel.select(section)

        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
        background: Rectangle {
            radius: 10
            color: item.selected ? Qt.rgba(Brand.primary.r, Brand.primary.g, Brand.primary.b, 0.10)
                                 : (item.hovered || item.visualFocus) ? Brand.raisedSurface : "transparent"
            Behavior on color {
                ColorAnimation { duration: 120 }
            }
        }
        contentItem: Item {
            Icon {
                id: navIcon
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                name: item.iconName
                size: 19
                color: item.selected ? Brand.primary : Brand.mutedText
            }
            Text {
                anchors.left: navIcon.right
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: item.label
                font: Brand.font(13.5, item.selected ? 700 : 500)
                color: item.selected ? Brand.primary : Brand.text
            }
            Rectangle {
                objectName: "navCount"
                visible: item.count.length > 0
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(20, countText.implicitWidth + 12)
                height: 18
                radius: height / 2
                gradient: BrandGradient {}
                Text {
                    id: countText
                    anchors.centerIn: parent
                    text: item.count
                    font: Brand.font(11, 700)
                    color: Brand.white
                }
            }
        }
    }

    // The 1 px outline on the right edge.
    Rectangle {
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: Brand.outline
    }

    // The header is a drag area, and so is the corner above it around the window buttons.
    DragArea {
        objectName: "sidebarDragArea"
        width: parent.width - 1
        height: header.y + header.height + 8
    }
    WindowButtons {
        x: 12
        y: 10
    }
    Row {
        id: header
        x: 20
        y: 44
        spacing: 10
        Mark {
            edge: 28
            anchors.verticalCenter: parent.verticalCenter
        }
        Row {
            anchors.verticalCenter: parent.verticalCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: ShellModel.wordmarkFirst + ShellModel.wordmarkSecond
            Text {
                text: ShellModel.wordmarkFirst
                font: Brand.font(17, 800, -0.4)
                color: Brand.text
            }
            Text {
                text: ShellModel.wordmarkSecond
                font: Brand.font(17, 800, -0.4)
                color: Brand.primary
            }
        }
    }

    Column {
        id: nav
        x: 12
        y: header.y + header.height + 28
        width: parent.width - 24 - 1
        spacing: 2
        Accessible.role: Accessible.PageTabList
        Accessible.name: qsTr("Sections")

        Repeater {
            model: ShellModel.navItems
            delegate: NavItem {
                required property var modelData
                objectName: "nav" + modelData.label
                section: modelData.section
                label: modelData.label
                iconName: modelData.icon
                count: modelData.section === 1 ? ShellModel.transfersCount : ""
            }
        }
    }

    PlanCard {
        objectName: "planCard"
        x: 12
        width: parent.width - 24 - 1
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
    }
}
