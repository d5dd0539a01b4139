import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// The Settings page: the account card, how transfers behave (Transfers), what protects the
// data (Security) and what the application is (About). SettingsModel decides every value;
// this file draws them.
PageFrame {
    id: page

    title: "Settings"
    maxWidth: 680
    // For tests and the screenshots.
    readonly property QtObject viewModel: vm

    SettingsModel {
        id: vm
    }

    Column {
        width: parent.width

        Eyebrow { label: "Account" }
        Item { width: 1; height: 10 }
        AccountCard {
            objectName: "accountCard"
            width: parent.width
            model: vm
        }
        Item { width: 1; height: 28 }
        Eyebrow { label: "Transfers" }
        Item { width: 1; height: 10 }
        Panel {
            objectName: "transfersSettings"
            width: parent.width
            height: implicitHeight
            SwitchLine {
                width: parent.width
                model: vm
            }
        }
        Item { width: 1; height: 28 }
        Eyebrow { label: "Security" }
        Item { width: 1; height: 10 }
        LineList {
            objectName: "securityLines"
            model: vm
            width: parent.width
            lines: vm.securityLines
        }
        Item { width: 1; height: 28 }
        Eyebrow { label: "About" }
        Item { width: 1; height: 10 }
        LineList {
            objectName: "aboutLines"
            model: vm
            width: parent.width
            lines: vm.aboutLines
        }
    }

    // A Panel of lines separated by 1 px dividers in the outline colour.
    component LineList: Panel {
        id: list
        property var lines: []
        property QtObject model
        height: implicitHeight
        Column {
            width: parent.width
            Repeater {
                model: list.lines
                Column {
                    required property var modelData
                    required property int index
                    width: parent.width
                    Rectangle {
                        visible: index > 0
                        width: parent.width
                        height: 1
                        color: Brand.outline
                    }
                    Line {
                        width: parent.width
                        entry: modelData
                        model: list.model
                    }
                }
            }
        }
    }

    // A choice: icon, title over note, and the switch at the right.
    component SwitchLine: Item {
        id: switchLine
        required property QtObject model

        implicitHeight: Math.max(switchTexts.height, toggle.height) + 28
        height: implicitHeight

        Icon {
            id: switchIcon
            x: 16
            y: 16
            name: Icons.wifi
            size: 18
            color: Brand.mutedText
        }
        Column {
            id: switchTexts
            x: switchIcon.x + switchIcon.width + 14
            y: 14
            width: toggle.x - x - 16
            spacing: 2
            Text {
                width: parent.width
                text: switchLine.model.resumeTitle
                font: Brand.font(14, 700)
                color: Brand.text
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "resumeNote"
                width: parent.width
                text: switchLine.model.resumeNote
                font: Brand.font(12)
                lineHeight: Brand.smallBodyLineHeight
                color: Brand.mutedText
                wrapMode: Text.Wrap
            }
        }
        Switch {
            id: toggle
            objectName: "resumeSwitch"
            anchors.right: parent.right
            anchors.rightMargin: 16
            y: 14
            padding: 0
            implicitWidth: 40
            implicitHeight: 22
            checked: switchLine.model.resumeWhenOnline
            // Every way of flipping it (click, Space, a screen reader's Toggle) changes
            // checked; not every one emits toggled.
            onCheckedChanged: switchLine.model.resumeWhenOnline = checked
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.CheckBox
            Accessible.name: switchLine.model.resumeTitle
            Accessible.description: switchLine.model.resumeNote

            contentItem: Item {}
            indicator: Rectangle {
                width: toggle.width
                height: toggle.height
                radius: height / 2
                color: toggle.checked ? Brand.primary : Brand.raisedSurface
                border.width: toggle.checked && !toggle.visualFocus ? 0 : 1
                border.color: toggle.visualFocus ? Brand.text : Brand.outline
                Rectangle {
                    x: toggle.checked ? parent.width - width - 3 : 3
                    y: 3
                    width: 16
                    height: 16
                    radius: 8
                    color: toggle.checked ? Brand.onPrimary : Brand.mutedText
                    Behavior on x {
                        NumberAnimation { duration: 120; easing.type: Easing.OutCubic }
                    }
                }
            }
            HoverHandler { cursorShape: Qt.PointingHandCursor }
        }
    }

    // One fact: icon, title over note, and the value at the right, in the primary colour
    // when a tap does something (then anywhere on the row reacts).
    component Line: Item {
        id: line
        required property var entry
        property QtObject model
        readonly property bool tappable: entry.action.length > 0

        objectName: "line_" + entry.title
        implicitHeight: Math.max(lineTexts.height, value.height) + 28
        height: implicitHeight
        activeFocusOnTab: tappable
        Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
        Accessible.name: entry.title + ": " + entry.value + (entry.note.length > 0 ? ". " + entry.note : "")
        Accessible.onPressAction: line.activate()
        Keys.onReturnPressed: line.activate()
        Keys.onEnterPressed: line.activate()
        Keys.onSpacePressed: line.activate()

        function activate() {
            if (!tappable)
                return
            if (entry.action === "checkNow")
                UpdateNotices.checkNow()
            else
                line.model.tap(entry.action)
        }

        Rectangle {
            anchors.fill: parent
            anchors.margins: 4
            radius: 10
            visible: line.tappable && (tapHover.hovered || line.activeFocus)
            color: Qt.rgba(Brand.primary.r, Brand.primary.g, Brand.primary.b, 0.06)
        }
        Icon {
            id: lineIcon
            x: 16
            y: 16
            name: Icons[line.entry.icon]
            size: 18
            color: Brand.mutedText
        }
        Column {
            id: lineTexts
            x: lineIcon.x + lineIcon.width + 14
            y: 14
            width: value.x - x - 16
            spacing: 2
            Text {
                width: parent.width
                text: line.entry.title
                font: Brand.font(14, 700)
                color: Brand.text
            }
            Text {
                objectName: "lineNote"
                width: parent.width
                visible: text.length > 0
                text: line.entry.note
                font: Brand.font(12)
                lineHeight: Brand.smallBodyLineHeight
                color: Brand.mutedText
                wrapMode: Text.Wrap
            }
        }
        Text {
            id: value
            objectName: "lineValue"
            anchors.right: parent.right
            anchors.rightMargin: 16
            y: 14
            width: Math.min(implicitWidth, parent.width * 0.5)
            horizontalAlignment: Text.AlignRight
            text: line.entry.value
            font: Brand.font(12.5, 600)
            color: line.tappable ? Brand.primary : Brand.text
            wrapMode: Text.Wrap
        }
        HoverHandler {
            id: tapHover
            enabled: line.tappable
            cursorShape: Qt.PointingHandCursor
        }
        TapHandler {
            enabled: line.tappable
            onTapped: line.activate()
        }
    }
}
