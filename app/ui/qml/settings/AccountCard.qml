import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// The account card of the Settings page: signed out (sign in), signed in while the plan is
// checked (spinner), Free (with the renew strip and "Re-check") or Plus (gradient well,
// PLUS chip, what Plus allows). The card follows the account by itself.
Panel {
    id: card

    required property QtObject model

    height: implicitHeight
    Accessible.role: Accessible.Grouping
    Accessible.name: "Account"

    Column {
        width: parent.width

        Item {
            width: parent.width
            height: Math.max(well.height, accountTexts.height, actionButton.height) + 36

            Rectangle {
                id: well
                objectName: "accountWell"
                x: 18
                anchors.verticalCenter: parent.verticalCenter
                width: 44
                height: 44
                radius: 12
                color: Brand.raisedSurface
                gradient: card.model.plus ? plusGradient : null
                Icon {
                    anchors.centerIn: parent
                    name: Icons[card.model.wellIcon]
                    size: 22
                    color: card.model.plus ? Brand.white : Brand.mutedText
                }
            }
            Column {
                id: accountTexts
                x: well.x + well.width + 14
                width: actionButton.x - x - 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Row {
                    width: parent.width
                    spacing: 8
                    Text {
                        id: accountTitle
                        objectName: "accountTitle"
                        width: Math.min(implicitWidth, parent.width - 8 - (chip.visible ? chip.width : spinner.width))
                        anchors.verticalCenter: parent.verticalCenter
                        text: card.model.accountTitle
                        font: Brand.title
                        color: Brand.text
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Spinner {
                        id: spinner
                        objectName: "planSpinner"
                        visible: card.model.planSpinner
                        anchors.verticalCenter: parent.verticalCenter
                        width: 14
                        height: 14
                        color: Brand.mutedText
                    }
                    PlanChip {
                        id: chip
                        objectName: "planChip"
                        visible: !card.model.planSpinner
                        anchors.verticalCenter: parent.verticalCenter
                        plus: card.model.plus
                    }
                }
                Text {
                    objectName: "accountLine"
                    width: parent.width
                    visible: text.length > 0
                    text: card.model.accountLine
                    font: Brand.smallBody
                    lineHeight: Brand.smallBodyLineHeight
                    color: Brand.mutedText
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            SendButton {
                id: actionButton
                objectName: card.model.accountForm === "signedOut" ? "signInButton" : "signOutButton"
                anchors.right: parent.right
                anchors.rightMargin: 18
                anchors.verticalCenter: parent.verticalCenter
                kind: card.model.accountForm === "signedOut" ? "filled" : "outlined"
                text: card.model.accountForm === "signedOut" ? "Sign in with Halcyra" : "Sign out"
                enabled: card.model.accountForm === "signedOut" || card.model.signOutEnabled
                onClicked: {
                    if (card.model.accountForm === "signedOut")
                        SignInDialog.show(card)
                    else
                        card.model.signOut()
                }
            }
        }

        // Free, signed in: where to subscribe or renew, and a re-check of the plan.
        Rectangle {
            visible: card.model.renewStrip
            width: parent.width
            height: 1
            color: Brand.outline
        }
        Item {
            id: strip
            objectName: "renewStrip"
            visible: card.model.renewStrip
            width: parent.width
            height: visible ? Math.max(renewText.height, recheck.height) + 20 : 0
            activeFocusOnTab: visible
            Accessible.role: Accessible.Link
            Accessible.name: card.model.renewText
            Accessible.onPressAction: card.model.openAccountSite()
            Keys.onReturnPressed: card.model.openAccountSite()
            Keys.onSpacePressed: card.model.openAccountSite()

            Rectangle {
                anchors.fill: parent
                anchors.margins: 3
                radius: 10
                visible: stripHover.hovered || strip.activeFocus
                color: Qt.rgba(Brand.primary.r, Brand.primary.g, Brand.primary.b, 0.06)
            }
            HoverHandler {
                id: stripHover
                cursorShape: Qt.PointingHandCursor
            }
            TapHandler {
                onTapped: card.model.openAccountSite()
            }
            Icon {
                id: premium
                x: 18
                anchors.verticalCenter: parent.verticalCenter
                name: Icons.premium
                size: 18
                color: Brand.primary
            }
            Text {
                id: renewText
                x: premium.x + premium.width + 10
                width: recheck.x - x - 10
                anchors.verticalCenter: parent.verticalCenter
                text: card.model.renewText
                font: Brand.font(12.5)
                lineHeight: Brand.smallBodyLineHeight
                color: Brand.text
                wrapMode: Text.Wrap
            }
            SendButton {
                id: recheck
                objectName: "recheckButton"
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                text: "Re-check"
                onClicked: card.model.recheck()
            }
        }
    }

    BrandGradient {
        id: plusGradient
    }

    // The plan's pill: "PLUS" in white on the brand gradient, or "FREE" muted.
    component PlanChip: Rectangle {
        id: planChip
        property bool plus: false
        width: chipText.implicitWidth + 14
        height: chipText.implicitHeight + 6
        radius: height / 2
        color: Qt.rgba(Brand.mutedText.r, Brand.mutedText.g, Brand.mutedText.b, 0.12)
        gradient: plus ? chipGradient : null
        BrandGradient {
            id: chipGradient
        }
        Accessible.role: Accessible.StaticText
        Accessible.name: chipText.text
        Text {
            id: chipText
            anchors.centerIn: parent
            text: planChip.plus ? "PLUS" : "FREE"
            font: Brand.font(10.5, 800, 0.8)
            color: planChip.plus ? Brand.white : Brand.mutedText
        }
    }
}
