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
    readonly property alias dragging: dropZone.dragging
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

        InterruptedLine {
            id: interrupted
            model: vm
            width: parent.width
        }
        Item {
            width: 1
            height: 12
            visible: interrupted.visible
        }
        DropZone {
            id: dropZone
            model: vm
            width: parent.width
        }
        Item {
            width: 1
            height: 12
            visible: linkOptions.visible
        }
        LinkOptionsRow {
            id: linkOptions
            options: vm.options
            width: parent.width
        }
        Item {
            width: 1
            height: 12
            visible: notice.visible
        }
        DropNotice {
            id: notice
            text: vm.notice
            width: parent.width
        }
        Item { width: 1; height: 18 }
        PlanFacts {
            facts: vm.facts
            width: parent.width
        }
    }

    CurrentTransfer {
        model: vm
        visible: vm.hasCurrent && !vm.currentReady
        width: parent.width
        onRevokeAsked: page.confirmRevoke()
    }

    ReadyTransfer {
        model: vm
        visible: vm.hasCurrent && vm.currentReady
        width: parent.width
        onRevokeAsked: page.confirmRevoke()
    }
}
