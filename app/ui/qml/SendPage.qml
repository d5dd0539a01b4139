import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// The Send page: the drop zone and the plan facts until a transfer of this run exists,
// then that transfer, through its phases to the link card. SendPageModel decides every
// text and rule; this file only draws them.
PageFrame {
    id: page

    title: "Send a file"
    subtitle: "Encrypted on this computer before a single byte leaves it. Only people with the link can open it."
    maxWidth: 760

    // True while a drag with files is over the drop zone.
    property bool dragging: false
    // For tests and the screenshots: the page's model and its revoke question.
    readonly property QtObject viewModel: vm
    readonly property alias confirmDialog: confirm

    function confirmRevoke() {
        confirm.heading = vm.confirmTitle
        confirm.body = vm.confirmBody
        confirm.open()
    }

    SendPageModel {
        id: vm
    }

    ConfirmRevoke {
        id: confirm
        onConfirmed: vm.revokeCurrent()
    }

    Column {
        width: parent.width
        visible: !vm.hasCurrent

        // Transfers the last run left unfinished: one line and the user's word to resume.
        Rectangle {
            id: interrupted
            objectName: "interruptedLine"
            visible: vm.interruptedLine.length > 0
            width: parent.width
            height: visible ? 52 : 0
            radius: 10
            color: Qt.rgba(Brand.primary.r, Brand.primary.g, Brand.primary.b, 0.08)

            Row {
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Icon {
                    name: Icons.pause
                    size: 16
                    color: Brand.primary
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "interruptedText"
                    text: vm.interruptedLine
                    font: Brand.font(13, 600)
                    color: Brand.text
                    anchors.verticalCenter: parent.verticalCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            SendButton {
                objectName: "resumeAllButton"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "Resume all"
                kind: "filled"
                iconName: Icons.play
                onClicked: vm.resumeAll()
            }
        }
        Item {
            width: 1
            height: 12
            visible: interrupted.visible
        }

        DropArea {
            id: dropTarget
            objectName: "dropZone"
            width: parent.width
            height: zone.height
            keys: ["text/uri-list"]
            onEntered: drag => page.dragging = drag.hasUrls
            onExited: page.dragging = false
            onDropped: drop => {
                page.dragging = false
                vm.drop(drop.urls)
                drop.accept(Qt.CopyAction)
            }

            Item {
                id: zone
                readonly property bool lit: page.dragging || tap.containsMouse

                width: parent.width
                height: zoneContent.height + 112
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: "Drop a file here, or choose a file from this computer"
                Accessible.onPressAction: vm.pick()
                Keys.onReturnPressed: vm.pick()
                Keys.onEnterPressed: vm.pick()
                Keys.onSpacePressed: vm.pick()

                SoftShadow {
                    x: -40
                    y: 12 - 40
                    width: zone.width + 80
                    height: zone.height + 80
                    blur: 40
                    cornerRadius: 18
                    color: Qt.rgba(Brand.gradientViolet.r, Brand.gradientViolet.g, Brand.gradientViolet.b, 0.10)
                    opacity: zone.lit ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: 160 } }
                }
                Rectangle {
                    anchors.fill: parent
                    radius: 18
                    color: page.dragging ? Qt.rgba(Brand.primary.r, Brand.primary.g, Brand.primary.b, 0.06)
                                         : Brand.surface
                    Behavior on color { ColorAnimation { duration: 160 } }
                }
                DashedBorder {
                    anchors.fill: parent
                    radius: 18
                    active: zone.lit || zone.activeFocus
                }
                Column {
                    id: zoneContent
                    y: 56
                    width: parent.width
                    spacing: 0

                    GradientBadge {
                        anchors.horizontalCenter: parent.horizontalCenter
                        icon: Icons.arrowUp
                        diameter: 64
                        scale: page.dragging ? 1.08 : 1.0
                        Behavior on scale { NumberAnimation { duration: 160 } }
                    }
                    Item { width: 1; height: 22 }
                    Text {
                        objectName: "dropTitle"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: page.dragging ? "Release to encrypt and send" : "Drop a file here"
                        font: Brand.font(19, 700)
                        color: Brand.text
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Item { width: 1; height: 6 }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        Text {
                            text: "or "
                            font: Brand.smallBody
                            color: Brand.mutedText
                        }
                        Text {
                            text: "choose a file"
                            font: Brand.font(12.5, 700)
                            color: Brand.primary
                        }
                        Text {
                            text: " from this computer"
                            font: Brand.smallBody
                            color: Brand.mutedText
                        }
                    }
                }
                MouseArea {
                    id: tap
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: vm.pick()
                }
            }
        }

        Item {
            width: 1
            height: 12
            visible: notice.visible
        }
        Rectangle {
            id: notice
            objectName: "oneFileNotice"
            visible: vm.notice.length > 0
            width: parent.width
            height: noticeRow.height + 20
            radius: 10
            color: Qt.rgba(Brand.error.r, Brand.error.g, Brand.error.b, 0.08)
            Accessible.role: Accessible.AlertMessage
            Accessible.name: vm.notice

            Row {
                id: noticeRow
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Icon {
                    name: Icons.info
                    size: 16
                    color: Brand.error
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "noticeText"
                    text: vm.notice
                    font: Brand.font(13, 600)
                    color: Brand.error
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }

        Item { width: 1; height: 18 }

        // The plan facts: three panels side by side, equally wide, 12 px apart.
        Row {
            id: facts
            // Equally tall too: the tallest fact sets the height of all three.
            readonly property real tallest: {
                let h = 0
                for (let i = 0; i < children.length; ++i)
                    if (children[i].neededHeight !== undefined)
                        h = Math.max(h, children[i].neededHeight)
                return h
            }
            width: parent.width
            spacing: 12
            Repeater {
                model: vm.facts
                Panel {
                    required property var modelData
                    readonly property real neededHeight: factRow.height + 28
                    width: (facts.width - 24) / 3
                    height: facts.tallest
                    padding: 14
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData.title + ". " + modelData.subtitle

                    Row {
                        id: factRow
                        width: parent.width
                        spacing: 10
                        Icon {
                            name: Icons[modelData.icon]
                            size: 18
                            color: Brand.primary
                        }
                        Column {
                            width: parent.width - 28
                            spacing: 2
                            Text {
                                width: parent.width
                                text: modelData.title
                                font: Brand.font(14, 700)
                                lineHeight: 1.3
                                color: Brand.text
                                wrapMode: Text.Wrap
                            }
                            Text {
                                width: parent.width
                                text: modelData.subtitle
                                font: Brand.font(11.5)
                                lineHeight: Brand.smallBodyLineHeight
                                color: Brand.mutedText
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }
            }
        }
    }

    // The transfer of this run, while it runs or stopped.
    Panel {
        id: transfer
        objectName: "currentTransfer"
        visible: vm.hasCurrent && !vm.currentReady
        width: parent.width
        height: visible ? transferContent.height + 48 : 0
        padding: 24

        Column {
            id: transferContent
            width: parent.width

            Item {
                width: parent.width
                height: 48

                Rectangle {
                    id: well
                    width: 48
                    height: 48
                    radius: 12
                    color: Brand.raisedSurface
                    Icon {
                        anchors.centerIn: parent
                        name: Icons.forFile(vm.fileName)
                        size: 24
                        color: Brand.primary
                    }
                }
                Column {
                    x: well.width + 14
                    width: parent.width - x - pill.width - 12
                    anchors.verticalCenter: parent.verticalCenter
                    Text {
                        objectName: "fileName"
                        // Left, by its icon, also for a right-to-left name.
                        horizontalAlignment: Text.AlignLeft
                        width: parent.width
                        text: vm.fileName
                        font: Brand.title
                        color: Brand.text
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        width: parent.width
                        text: vm.sizeLine
                        font: Brand.smallBody
                        color: Brand.mutedText
                        elide: Text.ElideRight
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                StatusPill {
                    id: pill
                    status: vm.status.length > 0 ? vm.status : "preparing"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                }
            }

            Item { width: 1; height: 22 }
            Text {
                objectName: "phaseTitle"
                width: parent.width
                text: vm.phaseTitle
                font: Brand.font(14, 700)
                color: Brand.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item { width: 1; height: 8 }
            GradientProgress {
                objectName: "phaseBar"
                width: parent.width
                barHeight: 8
                value: vm.barValue
                indeterminate: vm.barIndeterminate
            }
            Item { width: 1; height: 8 }
            Text {
                objectName: "phaseSubtitle"
                width: parent.width
                text: vm.phaseSubtitle
                font: Brand.smallBody
                lineHeight: Brand.smallBodyLineHeight
                color: vm.subtitleIsError ? Brand.error : Brand.mutedText
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item { width: 1; height: 20 }

            Item {
                width: parent.width
                height: 36
                Row {
                    spacing: 8
                    SendButton {
                        objectName: "pauseButton"
                        visible: vm.showPause
                        enabled: vm.pauseEnabled
                        text: "Pause"
                        kind: "outlined"
                        iconName: Icons.pause
                        onClicked: vm.pauseCurrent()
                    }
                    SendButton {
                        objectName: "resumeButton"
                        visible: vm.showResume
                        text: "Resume"
                        kind: "filled"
                        iconName: Icons.play
                        onClicked: vm.resumeCurrent()
                    }
                    SendButton {
                        objectName: "sendAgainButton"
                        visible: vm.showSendAgain
                        text: "Send again"
                        kind: "filled"
                        iconName: Icons.send
                        onClicked: vm.sendAgainCurrent()
                    }
                }
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    SendButton {
                        objectName: "sendAnotherButton"
                        visible: vm.showSendAnother
                        text: "Send another file"
                        onClicked: vm.dismissCurrent()
                    }
                    SendButton {
                        objectName: "removeButton"
                        visible: vm.showRemove
                        text: "Remove from list"
                        iconName: Icons.close
                        onClicked: vm.removeCurrent()
                    }
                    SendButton {
                        objectName: "cancelButton"
                        visible: vm.showCancel
                        text: vm.cancelLabel
                        tone: Brand.error
                        iconName: Icons.close
                        onClicked: page.confirmRevoke()
                    }
                }
            }
        }
    }

    // The finished transfer: its link card and what comes next.
    Column {
        visible: vm.hasCurrent && vm.currentReady
        width: parent.width

        // A new card (and a new request for the link) for each transfer.
        Loader {
            id: cardLoader
            width: parent.width
            property string shownId: vm.currentReady ? vm.currentId : ""
            active: shownId.length > 0
            sourceComponent: Component {
                LinkCard {
                    recordId: cardLoader.shownId
                }
            }
            onShownIdChanged: {
                active = false
                active = shownId.length > 0
            }
        }
        Item { width: 1; height: 14 }
        Item {
            width: parent.width
            height: 36
            SendButton {
                objectName: "readySendAnotherButton"
                text: "Send another file"
                kind: "outlined"
                iconName: Icons.plus
                onClicked: vm.dismissCurrent()
            }
            SendButton {
                objectName: "revokeLinkButton"
                anchors.right: parent.right
                text: "Revoke link"
                tone: Brand.error
                iconName: Icons.block
                onClicked: page.confirmRevoke()
            }
        }
    }
}
