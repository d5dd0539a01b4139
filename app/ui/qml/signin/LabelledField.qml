import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// A label above a text field and, when given, an error line under it; the label, the
// field's border and the error line turn the error colour.
Column {
    id: fieldBox
    property string label
    property string text
    property string errorText: ""
    property bool obscure: false
    property int hints: Qt.ImhNone
    property Component trailing: null
    property bool busy: false
    readonly property alias field: input
    readonly property bool failing: errorText.length > 0
    signal edited(string value)
    signal returned()

    spacing: 6
    Text {
        text: fieldBox.label
        font: Brand.font(12.5, 600)
        color: fieldBox.failing ? Brand.error : Brand.text
    }
    TextField {
        id: input
        objectName: fieldBox.objectName + "Input"
        width: parent.width
        height: 42
        enabled: !fieldBox.busy
        text: fieldBox.text
        echoMode: fieldBox.obscure ? TextInput.Password : TextInput.Normal
        passwordCharacter: "•"
        inputMethodHints: fieldBox.hints
        font: Brand.font(14)
        color: Brand.text
        selectionColor: Brand.primary
        selectedTextColor: Brand.onPrimary
        leftPadding: 14
        rightPadding: fieldBox.trailing ? 44 : 14
        Accessible.name: fieldBox.label
        // Read by the accessibility of the items, since Qt names no password field.
        readonly property string fieldName: fieldBox.label
        Accessible.description: fieldBox.errorText
        onTextEdited: fieldBox.edited(text)
        Keys.onReturnPressed: fieldBox.returned()
        Keys.onEnterPressed: fieldBox.returned()
        background: Rectangle {
            radius: 10
            color: Brand.pageBackground
            border.width: input.activeFocus ? 2 : 1
            border.color: fieldBox.failing ? Brand.error : input.activeFocus ? Brand.primary : Brand.outline
        }
        Loader {
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: fieldBox.trailing
        }
    }
    Text {
        objectName: fieldBox.objectName + "Error"
        visible: fieldBox.failing
        width: parent.width
        text: fieldBox.errorText
        font: Brand.font(12)
        color: Brand.error
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
