import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// The finished transfer: its link card and what comes next.
Column {
    id: ready

    required property SendPageModel model
    // Revoke was pressed: the page asks before it revokes.
    signal revokeAsked()

    // A new card (and a new request for the link) for each transfer.
    Loader {
        id: cardLoader
        width: parent.width
        property string shownId: ready.model.currentReady ? ready.model.currentId : ""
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
            onClicked: ready.model.dismissCurrent()
        }
        SendButton {
            objectName: "revokeLinkButton"
            anchors.right: parent.right
            text: "Revoke link"
            tone: Brand.error
            iconName: Icons.block
            onClicked: ready.revokeAsked()
        }
    }
}
