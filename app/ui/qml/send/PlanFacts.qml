import QtQuick
import QtQuick.Controls.Basic
import KAVROFerrow.Ui

// The plan facts: three panels side by side, equally wide, 12 px apart.
Row {
    id: plan

    // Each with icon, title and subtitle.
    property var facts: []

    // Equally tall too: the tallest fact sets the height of all three.
    readonly property real tallest: {
        let h = 0
        for (let i = 0; i < children.length; ++i)
            if (children[i].neededHeight !== undefined)
                h = Math.max(h, children[i].neededHeight)
        return h
    }
    spacing: 12
    Repeater {
        model: plan.facts
        Panel {
            required property var modelData
            readonly property real neededHeight: factRow.height + 28
            width: (plan.width - 24) / 3
            height: plan.tallest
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
