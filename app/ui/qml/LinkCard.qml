import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// The finished transfer's share link inside a 1.5 px rim of the brand gradient: copy it,
// show it as a QR code, or open it. The link is asked for once per card; until it is
// known the three controls stay disabled.
Item {
    id: card

    required property string recordId
    // Monospaced, with the fallbacks in order; "monospace" is the desktop's own choice.
    readonly property string monoFamily: {
        const families = Qt.fontFamilies()
        return families.indexOf("Menlo") >= 0 ? "Menlo"
             : families.indexOf("Consolas") >= 0 ? "Consolas" : "monospace"
    }

    implicitHeight: rim.height
    Accessible.role: Accessible.Grouping
    Accessible.name: "Your link is ready"

    LinkCardModel {
        id: vm
        recordId: card.recordId
    }

    Rectangle {
        id: rim
        width: card.width
        height: inner.height + 3
        radius: 16
        gradient: BrandGradient {}

        Rectangle {
            id: inner
            x: 1.5
            y: 1.5
            width: rim.width - 3
            height: content.height + 48
            radius: 15
            color: Brand.surface

            Column {
                id: content
                x: 24
                y: 24
                width: inner.width - 48

                Item {
                    width: parent.width
                    height: Math.max(badge.height, heading.height)

                    GradientBadge {
                        id: badge
                        icon: Icons.tick
                        diameter: 40
                    }
                    Column {
                        id: heading
                        x: badge.width + 14
                        width: parent.width - x - live.width - 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text {
                            text: "Your link is ready"
                            font: Brand.font(18, 700)
                            color: Brand.text
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                        Text {
                            objectName: "linkSubLine"
                            width: parent.width
                            text: vm.subLine
                            font: Brand.smallBody
                            color: Brand.mutedText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                    StatusPill {
                        id: live
                        status: "ready"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }

                Item { width: 1; height: 20 }

                Rectangle {
                    width: parent.width
                    height: 52
                    radius: 10
                    color: Brand.raisedSurface
                    border.width: 1
                    border.color: Brand.outline

                    TextInput {
                        id: linkText
                        objectName: "linkText"
                        x: 14
                        width: parent.width - x - copyButton.width - 8 - 8
                        anchors.verticalCenter: parent.verticalCenter
                        text: vm.linkText
                        readOnly: true
                        selectByMouse: true
                        clip: true
                        // 12.5 px as points at Qt's 96 dpi: pixel sizes are whole numbers only.
                        font.family: card.monoFamily
                        font.pointSize: 12.5 * 72 / 96
                        color: Brand.text
                        selectionColor: Qt.rgba(Brand.primary.r, Brand.primary.g, Brand.primary.b, 0.3)
                        selectedTextColor: Brand.text
                        activeFocusOnTab: true
                        Accessible.role: Accessible.EditableText
                        Accessible.name: "Share link"
                        Accessible.description: text
                        // Starts at the beginning, not wherever the last character lands.
                        onTextChanged: cursorPosition = 0

                        MouseArea {
                            anchors.fill: parent
                            acceptedButtons: Qt.RightButton
                            cursorShape: Qt.IBeamCursor
                            onClicked: mouse => linkMenu.popup()
                        }
                        Menu {
                            id: linkMenu
                            MenuItem {
                                text: "Copy"
                                enabled: linkText.selectedText.length > 0
                                onTriggered: linkText.copy()
                            }
                            MenuItem {
                                text: "Select All"
                                onTriggered: linkText.selectAll()
                            }
                        }
                    }
                    SendButton {
                        id: copyButton
                        objectName: "copyLinkButton"
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Copy link"
                        kind: "filled"
                        iconName: Icons.copy
                        enabled: vm.linkKnown
                        onClicked: Widgets.copyToClipboard(card, vm.link)
                    }
                }

                Item { width: 1; height: 12 }

                Item {
                    width: parent.width
                    height: Math.max(hint.implicitHeight, qrButton.height)

                    Icon {
                        id: keyIcon
                        name: Icons.key
                        size: 14
                        color: Brand.mutedText
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        id: hint
                        x: keyIcon.width + 6
                        width: parent.width - x - qrButton.width - openButton.width - 8
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Everything after # is the key. It never reaches the server \u2014 share the whole link."
                        font: Brand.font(11.5)
                        lineHeight: Brand.smallBodyLineHeight
                        color: Brand.mutedText
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    SendButton {
                        id: qrButton
                        objectName: "qrButton"
                        anchors.right: openButton.left
                        anchors.verticalCenter: parent.verticalCenter
                        text: vm.qrButtonLabel
                        iconName: vm.qrShown ? Icons.qrHide : Icons.qrShow
                        enabled: vm.linkKnown
                        onClicked: vm.toggleQr()
                    }
                    SendButton {
                        id: openButton
                        objectName: "openButton"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Open"
                        iconName: Icons.openInNew
                        enabled: vm.linkKnown
                        onClicked: vm.open()
                    }
                }

                // Grows and shrinks over 180 ms; no height at all while closed.
                Item {
                    id: qrArea
                    objectName: "qrArea"
                    width: parent.width
                    height: vm.qrShown ? qrBox.height + 12 : 0
                    clip: true
                    Behavior on height {
                        NumberAnimation {
                            duration: 180
                            easing.type: Easing.OutCubic
                        }
                    }

                    Rectangle {
                        id: qrBox
                        y: 12
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: qr.width + 24
                        height: qr.height + 24
                        radius: 12
                        color: Brand.white
                        border.width: 1
                        border.color: Brand.outline
                        visible: qrArea.height > 0

                        QrCode {
                            id: qr
                            objectName: "qrCode"
                            x: 12
                            y: 12
                            width: 176
                            height: 176
                            text: vm.link
                            Accessible.role: Accessible.Graphic
                            Accessible.name: "QR code of the share link"
                        }
                    }
                }
            }
        }
    }
}
