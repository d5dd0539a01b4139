import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// The link's options in one quiet row under the drop zone: its life, its downloads and a
// password, each only where the service offers it. SendOptionsModel decides the choices
// and their defaults; this row only draws them.
Column {
    id: row

    required property QtObject options

    objectName: "linkOptions"
    visible: row.options.shown
    spacing: 6

    component Choice: ComboBox {
        id: choice
        property string label
        height: 34
        font: Brand.font(13)
        leftPadding: 12
        rightPadding: 30
        Accessible.name: choice.label + ": " + choice.displayText
        contentItem: Text {
            leftPadding: 0
            // The label quiet, the choice plain.
            textFormat: Text.StyledText
            text: "<font color=\"" + Brand.mutedText + "\">" + choice.label + "</font>&nbsp;&nbsp;"
                  + choice.displayText
            font: choice.font
            color: Brand.text
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        indicator: Icon {
            x: choice.width - width - 10
            anchors.verticalCenter: parent.verticalCenter
            name: Icons.expand
            size: 14
            color: Brand.mutedText
        }
        background: Rectangle {
            radius: 9
            color: choice.hovered ? Brand.raisedSurface : Brand.surface
            border.width: choice.activeFocus ? 2 : 1
            border.color: choice.activeFocus ? Brand.primary : Brand.outline
        }
        delegate: Component {
            ItemDelegate {
                required property string modelData
                required property int index
                width: choice.popup.width
                text: modelData
                font: choice.font
                highlighted: choice.highlightedIndex === index
                Accessible.name: modelData
            }
        }
        popup.background: Rectangle {
            radius: 9
            color: Brand.raisedSurface
            border.width: 1
            border.color: Brand.outline
        }
    }

    Row {
        spacing: 10

        Choice {
            objectName: "expiryChoice"
            label: "Expires after"
            width: 180
            visible: row.options.expiryShown
            model: row.options.expiryLabels
            currentIndex: row.options.expiryIndex
            onActivated: index => row.options.expiryIndex = index
        }
        Choice {
            objectName: "downloadsChoice"
            label: "Downloads"
            width: 216
            visible: row.options.downloadsShown
            model: row.options.downloadLabels
            currentIndex: row.options.downloadIndex
            onActivated: index => row.options.downloadIndex = index
        }
        TextField {
            id: password
            objectName: "passwordField"
            width: 200
            height: 34
            visible: row.options.passwordShown
            text: row.options.password
            placeholderText: "Password (optional)"
            placeholderTextColor: Brand.mutedText
            echoMode: TextInput.Password
            passwordCharacter: "•"
            font: Brand.font(13)
            color: Brand.text
            selectionColor: Brand.primary
            selectedTextColor: Brand.onPrimary
            leftPadding: 12
            Accessible.name: "Password for the link (optional)"
            // Read by the accessibility of the items, since Qt names no password field.
            readonly property string fieldName: "Password for the link (optional)"
            onTextEdited: row.options.password = text
            background: Rectangle {
                radius: 9
                color: Brand.surface
                border.width: password.activeFocus ? 2 : 1
                border.color: password.activeFocus ? Brand.primary : Brand.outline
            }
        }
    }
    Text {
        objectName: "passwordHint"
        visible: text.length > 0
        text: row.options.passwordHint
        font: Brand.font(12)
        color: Brand.mutedText
    }
}
