#include "qr_terminal.h"

namespace kavro::cli {

QString halfBlockQr(const QrModules& modules, bool colours) {
  constexpr int kQuiet = 4;
  const int edge = modules.size + 2 * kQuiet;
  const auto light = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    const bool inside = x >= 0 && y >= 0 && x < modules.size && y < modules.size;
    return !inside || !modules.at(x, y);
  };
  QString text;
  for (int y = 0; y < edge; y += 2) {
    if (colours) text += QStringLiteral("\033[97;40m");
    for (int x = 0; x < edge; ++x) {
      const bool upper = light(x, y);
      // An odd edge leaves the last line's lower half outside the code: light, as the
      // quiet zone is.
      const bool lower = y + 1 >= edge || light(x, y + 1);
      text += upper && lower ? u'\u2588' : upper ? u'\u2580' : lower ? u'\u2584' : u' ';
    }
    if (colours) text += QStringLiteral("\033[0m");
    text += u'\n';
  }
  return text;
}

}  // namespace kavro::cli
