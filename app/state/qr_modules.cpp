#include "qr_modules.h"

#include <qrcodegen/qrcodegen.hpp>

namespace kavro {

QrModules qrModules(const QString& text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  const QByteArray utf8 = text.toUtf8();
  const std::vector<std::uint8_t> bytes(utf8.begin(), utf8.end());
  // Byte mode always (a link is not numeric or alphanumeric text), and no raising of the
  // error correction above L even where the version would allow it.
  const QrCode code = QrCode::encodeSegments({QrSegment::makeBytes(bytes)}, QrCode::Ecc::LOW,
                                             QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false);
  QrModules modules;
  modules.size = code.getSize();
  modules.dark.resize(static_cast<size_t>(modules.size) * modules.size);
  for (int y = 0; y < modules.size; ++y)
    for (int x = 0; x < modules.size; ++x)
      modules.dark[static_cast<size_t>(y) * modules.size + x] = code.getModule(x, y);
  return modules;
}

}  // namespace kavro
