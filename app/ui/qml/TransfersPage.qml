import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// The Transfers page: every transfer the application knows, newest first, with its actions.
// Laid out as a PageFrame (title, counts, "Clear finished", at most 860 px wide), but the
// list itself scrolls the page, so only the rows in view exist however many there are.
// TransferListModel decides every text and rule; this file only draws them.
ListView {
    id: page

    readonly property real maxWidth: 860
    readonly property real columnWidth: Math.max(0, Math.min(maxWidth, width - 80))
    readonly property real columnX: (width - columnWidth) / 2
    // For tests and the screenshots.
    readonly property QtObject viewModel: vm

    clip: true
    model: vm
    spacing: 8
    boundsBehavior: Flickable.StopAtBounds
    activeFocusOnTab: false
    ScrollBar.vertical: ScrollBar {
        Accessible.name: "Transfers"
    }
    Accessible.role: Accessible.List
    Accessible.name: "Transfers"

    TransferListModel {
        id: vm
    }
    // "Copy link": the link arrived while its row is still listed.
    Connections {
        target: vm
        function onLinkReady(id, link) {
            Widgets.copyToClipboard(page, link)
        }
    }

    header: Column {
        width: page.width

        Item { width: 1; height: 8 }
        Item {
            x: page.columnX
            width: page.columnWidth
            height: Math.max(heading.height, clear.visible ? clear.height : 0)

            Column {
                id: heading
                width: parent.width - (clear.visible ? clear.width + 16 : 0)
                spacing: 4
                Text {
                    objectName: "pageTitle"
                    width: parent.width
                    text: "Transfers"
                    font: Brand.pageTitle
                    color: Brand.text
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    objectName: "pageSubtitle"
                    width: parent.width
                    text: vm.subtitle
                    font: Brand.smallBody
                    lineHeight: Brand.smallBodyLineHeight
                    color: Brand.mutedText
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            SendButton {
                id: clear
                objectName: "clearFinishedButton"
                anchors.right: parent.right
                visible: vm.canClearFinished
                text: "Clear finished"
                iconName: Icons.cleaning
                onClicked: vm.clearFinished()
            }
            Text {
                objectName: "clearingLine"
                anchors.right: parent.right
                anchors.verticalCenter: clear.verticalCenter
                visible: vm.clearingLine.length > 0
                text: vm.clearingLine
                font: Brand.smallBody
                color: Brand.mutedText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Item { width: 1; height: 24 }
        EmptyTransfers {
            objectName: "emptyTransfers"
            x: page.columnX
            width: page.columnWidth
            visible: vm.count === 0
        }
    }
    footer: Item { width: 1; height: 40 }

    delegate: TransferRow {
        x: page.columnX
        width: page.columnWidth
        list: vm
    }

    // The empty state: a badge, a title and one line, centred, 48 px of room above and below.
    component EmptyTransfers: Panel {
        height: visible ? emptyContent.height + 96 : 0
        Column {
            id: emptyContent
            y: 48
            width: parent.width
            GradientBadge {
                anchors.horizontalCenter: parent.horizontalCenter
                icon: Icons.transfers
                diameter: 48
            }
            Item { width: 1; height: 16 }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "No transfers yet"
                font: Brand.title
                color: Brand.text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item { width: 1; height: 4 }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Files you send show up here with their links, until they expire."
                font: Brand.smallBody
                lineHeight: Brand.smallBodyLineHeight
                color: Brand.mutedText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
