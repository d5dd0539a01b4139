import QtQuick
import KAVROFerrow.Ui

// The Transfers page; its list is not built yet, so it shows only its title.
PageFrame {
    title: "Transfers"
    maxWidth: 860
}
