#pragma once
// A share link's QR code drawn in a terminal with Unicode half blocks: each text line holds
// two rows of modules, so the code stays square in a usual terminal font.

#include "qr_modules.h"

#include <QString>

namespace kavro::cli {

// The lines of the code with a quiet zone of 4 modules. The characters draw the light
// modules (a terminal's text is light on a dark ground): '█' both rows light, '▀' only the
// upper one, '▄' only the lower one, ' ' both dark. colours: wrap every line in "white
// text on black", so the code scans on a terminal with light ground too.
QString halfBlockQr(const QrModules& modules, bool colours);

}  // namespace kavro::cli
