import QtQuick
import KAVROFerrow.Ui

// The Send page; its drop zone, current transfer and link card are being built.
PageFrame {
    title: "Send a file"
    subtitle: "Encrypted on this Mac before a single byte leaves it. Only people with the link can open it."
    maxWidth: 760
}
