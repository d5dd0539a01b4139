import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import KAVROFerrow.Ui

// The sign-in sheet: a modal dialog over a 45 % black dim, at most 440 px wide inside a
// 1.5 px brand-gradient frame. SignInModel checks and signs in; this file draws it, moves
// the focus when told, and closes: with true after a sign-in worked, with false by the
// close button, Escape (also while busy) or a click outside. SignInDialog deletes it once
// closed; a sign-in still running then ends in the account state alone.
Popup {
    id: sheet

    signal finished(bool signedIn)
    property bool signedIn: false
    readonly property QtObject viewModel: vm

    objectName: "signInSheet"
    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    margins: 24
    padding: 0
    width: Math.min(440, parent ? parent.width - 48 : 440)
    background: Item {}
    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.45)
    }
    onOpened: email.field.forceActiveFocus()
    onClosed: {
        vm.close()
        sheet.finished(sheet.signedIn)
    }

    SignInModel {
        id: vm
        onSucceeded: {
            sheet.signedIn = true
            sheet.close()
        }
        onFocusEmail: email.field.forceActiveFocus()
        onFocusPassword: password.field.forceActiveFocus()
        // Disabled fields drop the focus; the sheet keeps it, so Escape still closes it.
        onChanged: if (vm.busy && !frame.activeFocus) frame.forceActiveFocus()
    }

    contentItem: Rectangle {
        id: frame
        implicitHeight: inner.height + 3
        radius: 18
        gradient: BrandGradient {}
        focus: true
        Accessible.role: Accessible.Dialog
        Accessible.name: "Sign in with Halcyra"
        Keys.onEscapePressed: sheet.close()

        Rectangle {
            id: inner
            x: 1.5
            y: 1.5
            width: frame.width - 3
            height: content.height + 48
            radius: 16.5
            color: Brand.surface

            Column {
                id: content
                x: 24
                y: 24
                width: inner.width - 48

                // Header: mark, title and line, close button.
                Item {
                    width: parent.width
                    height: Math.max(40, headerTexts.height)
                    Mark {
                        id: mark
                        edge: 40
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Column {
                        id: headerTexts
                        x: mark.width + 12
                        width: closeButton.x - x - 8
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text {
                            width: parent.width
                            text: "Sign in with Halcyra"
                            font: Brand.title
                            color: Brand.text
                            wrapMode: Text.Wrap
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }
                        Text {
                            width: parent.width
                            text: "One account for Halcyra, Orsolan and Ferrow Plus."
                            font: Brand.smallBody
                            color: Brand.mutedText
                            wrapMode: Text.Wrap
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                    QuietButton {
                        id: closeButton
                        objectName: "closeButton"
                        anchors.right: parent.right
                        anchors.top: parent.top
                        iconName: Icons.close
                        tooltip: "Close"
                        enabled: !vm.busy
                        onClicked: sheet.close()
                    }
                }
                Item { width: 1; height: 18 }

                // What Plus brings.
                Rectangle {
                    width: parent.width
                    height: perks.height + 24
                    radius: 12
                    color: Brand.raisedSurface
                    Row {
                        id: perks
                        y: 12
                        width: parent.width
                        PlusPerk { icon: Icons.ruler; value: "50 GB"; caption: "per transfer" }
                        PlusPerk { icon: Icons.clock; value: "30 days"; caption: "link lifetime" }
                        PlusPerk { icon: Icons.infinity; value: "Unlimited"; caption: "active links" }
                    }
                }
                Item { width: 1; height: 18 }

                LabelledField {
                    id: email
                    objectName: "emailField"
                    width: parent.width
                    label: "Email"
                    busy: vm.busy
                    text: vm.email
                    errorText: vm.emailHint
                    hints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    onEdited: value => vm.email = value
                    onReturned: password.field.forceActiveFocus()
                }
                Item { width: 1; height: 12 }
                LabelledField {
                    id: password
                    objectName: "passwordField"
                    width: parent.width
                    label: "Password"
                    busy: vm.busy
                    text: vm.password
                    obscure: !vm.showPassword
                    hints: Qt.ImhHiddenText | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
                    trailing: QuietButton {
                        objectName: "showPasswordButton"
                        iconName: vm.showPassword ? Icons.eyeOff : Icons.eye
                        tooltip: vm.passwordToggleTip
                        enabled: !vm.busy
                        onClicked: vm.showPassword = !vm.showPassword
                    }
                    onEdited: value => vm.password = value
                    onReturned: vm.submit()
                }

                // The banner of the current error, growing and shrinking over 160 ms.
                Item {
                    width: parent.width
                    height: vm.hasError ? banner.height + 14 : 14
                    clip: true
                    Behavior on height {
                        NumberAnimation { duration: 160; easing.type: Easing.OutCubic }
                    }
                    Rectangle {
                        id: banner
                        objectName: "errorBanner"
                        readonly property color tone: vm.errorRole.length > 0 ? Brand[vm.errorRole] : Brand.error
                        y: 14
                        visible: vm.hasError
                        width: parent.width
                        height: bannerRow.height + 20
                        radius: 10
                        color: Qt.rgba(tone.r, tone.g, tone.b, 0.08)
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: vm.errorMessage
                        Row {
                            id: bannerRow
                            x: 12
                            y: 10
                            width: parent.width - 24
                            spacing: 8
                            Icon {
                                objectName: "bannerIcon"
                                name: vm.errorIcon.length > 0 ? Icons[vm.errorIcon] : ""
                                size: 18
                                color: banner.tone
                            }
                            Text {
                                objectName: "bannerText"
                                width: parent.width - 26
                                text: vm.errorMessage
                                font: Brand.font(13, 600)
                                color: banner.tone
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }
                Item { width: 1; height: 14 }

                Button {
                    id: submit
                    objectName: "signInSubmit"
                    width: parent.width
                    height: 46
                    enabled: vm.canSubmit
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: vm.busy ? "Signing in" : "Sign in"
                    Accessible.onPressAction: submit.clicked()
                    Keys.onReturnPressed: submit.clicked()
                    Keys.onEnterPressed: submit.clicked()
                    onClicked: vm.submit()
                    background: Rectangle {
                        radius: height / 2
                        color: Brand.primary
                        opacity: submit.enabled || vm.busy ? 1 : 0.45
                        border.width: submit.visualFocus ? 2 : 0
                        border.color: Brand.text
                    }
                    contentItem: Item {
                        Text {
                            anchors.centerIn: parent
                            visible: !vm.busy
                            text: "Sign in"
                            font: Brand.font(14, 600)
                            color: Brand.onPrimary
                        }
                        Spinner {
                            objectName: "signInSpinner"
                            anchors.centerIn: parent
                            visible: vm.busy
                            width: 18
                            height: 18
                            color: Brand.white
                        }
                    }
                }
                Item { width: 1; height: 14 }

                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8
                    TextLink {
                        objectName: "registerLink"
                        label: "Create account"
                        onActivated: vm.openRegister()
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "·"
                        font: Brand.smallBody
                        color: Brand.mutedText
                    }
                    TextLink {
                        objectName: "resetLink"
                        label: "Forgot password?"
                        onActivated: vm.openReset()
                    }
                }
                Item { width: 1; height: 16 }
                Rectangle {
                    width: parent.width
                    height: 1
                    color: Brand.outline
                }
                Item { width: 1; height: 14 }
                Row {
                    width: parent.width
                    spacing: 8
                    Icon {
                        name: Icons.shield
                        size: 16
                        color: Brand.mutedText
                    }
                    Text {
                        objectName: "panelNote"
                        width: parent.width - 24
                        text: vm.note
                        font: Brand.font(11.5)
                        lineHeight: Brand.smallBodyLineHeight
                        color: Brand.mutedText
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }
    }
}
