import QtQuick
import KAVROFerrow.Ui
import QtQuick.Controls.Basic

// The layout of every page: a title (and subtitle) with an optional action at the right,
// then the body, centred and at most maxWidth wide. The page scrolls as a whole.
Flickable {
    id: frame

    required property string title
    property string subtitle: ""
    property real maxWidth: 760
    // A button at the right of the title, top-aligned.
    property Component headerAction: null
    default property alias body: bodyHolder.data

    clip: true
    contentWidth: width
    contentHeight: content.y + content.height + 40
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {
        Accessible.name: frame.title
    }

    Column {
        id: content
        y: 8
        width: Math.max(0, Math.min(frame.maxWidth, frame.width - 80))
        x: (frame.width - width) / 2

        Item {
            width: parent.width
            height: Math.max(heading.height, action.height)

            Column {
                id: heading
                width: parent.width - (action.item ? action.width + 16 : 0)
                spacing: 4

                Text {
                    objectName: "pageTitle"
                    width: parent.width
                    text: frame.title
                    font: Brand.pageTitle
                    color: Brand.text
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    width: parent.width
                    visible: frame.subtitle.length > 0
                    text: frame.subtitle
                    font: Brand.smallBody
                    lineHeight: Brand.smallBodyLineHeight
                    color: Brand.mutedText
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Loader {
                id: action
                anchors.right: parent.right
                anchors.top: parent.top
                sourceComponent: frame.headerAction
            }
        }

        Item {
            width: 1
            height: 24
        }

        Item {
            id: bodyHolder
            width: parent.width
            height: childrenRect.height
        }
    }
}
