import QtQuick
import KAVROFerrow.Ui

// The Settings page; its sections are not built yet, so it shows only its title.
PageFrame {
    title: "Settings"
    maxWidth: 680
}
