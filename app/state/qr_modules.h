#pragma once
// The QR code of a share link, as every front end draws it: byte mode, error correction L,
// the smallest version that holds the text.

#include <QString>

#include <vector>

namespace kavro {

// The modules of text's code, row by row (true: dark), and its edge in modules.
// Throws std::length_error when the text does not fit the largest version.
struct QrModules {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};
QrModules qrModules(const QString& text);

}  // namespace kavro
