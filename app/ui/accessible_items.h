#pragma once
// What assistive technology is told about the views' items, beyond what Qt Quick 6.4
// tells: a disabled item is reported disabled (Qt reports every item enabled, so a screen
// reader offered "Sign in" on an invalid form, and "Pause" while a file was hashed), and
// a password field is named by its label (its property fieldName), which Qt 6.4 drops.

namespace kavro::ui {

// Call once before the first window is made; later installs come after Qt's own.
void installAccessibleItems();

}  // namespace kavro::ui
