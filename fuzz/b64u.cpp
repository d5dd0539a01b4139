// Unpadded base64url from outside: share-link fragments and keychain entries in the app
// (TransferKeys::fromB64u), manifest ids and meta in the service (server::fromB64u).
#include "codec.h"
#include "errors.h"
#include "fuzz_support.h"
#include "keys.h"

#include <string_view>

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));

  std::optional<QByteArray> app;
  try {
    app = TransferKeys::fromB64u(text);
  } catch (const FormatError&) {
  }
  if (app && TransferKeys::fromB64u(TransferKeys::b64u(*app)) != *app)
    fuzz::fail("app: decoding the encoding of decoded bytes gives other bytes");

  const auto server = server::fromB64u(bytes);
  if (server) {
    if (server::b64u(*server) != bytes) fuzz::fail("server: accepted text that is not canonical");
    if (server::isTransferId(bytes) != (bytes.size() == 22 && server->size() == 16))
      fuzz::fail("server: isTransferId disagrees with the decoding");
  }
  // Whatever both accept must mean the same bytes to both.
  if (app && server && QByteArray::fromStdString(*server) != *app)
    fuzz::fail("app and service decode the same text to different bytes");
  return 0;
}
