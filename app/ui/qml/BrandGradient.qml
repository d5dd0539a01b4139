import QtQuick
import KAVROFerrow.Ui

// The brand gradient, left to right: blue, violet, purple. The same in both themes.
Gradient {
    orientation: Gradient.Horizontal
    GradientStop { position: 0.0; color: Brand.gradientBlue }
    GradientStop { position: 0.5; color: Brand.gradientViolet }
    GradientStop { position: 1.0; color: Brand.gradientPurple }
}
