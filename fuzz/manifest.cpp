// A manifest from a service, read with a link's key (RemoteFile::fromManifest). The first
// byte picks what the rest is: the manifest's JSON as it arrives, or the plaintext of its
// sealed description, sealed here under the link's key so that the reader of the inner
// record is reached too (a fuzzer cannot forge a Poly1305 tag).
#include "aead.h"
#include "aead_open.h"
#include "chunk_cipher.h"
#include "fuzz_support.h"
#include "manifest.h"
#include "receive_error.h"
#include "remote_file.h"
#include "share_link.h"

#include <QRegularExpression>

using namespace kavro;

namespace {
const ShareLink& link() {
  static const ShareLink l = ShareLink::parse(
      QStringLiteral("https://ferrow.example/t/sLGys7S1tre4ubq7vL2-vw#k=ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8"));
  return l;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const QByteArray rest(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
  QByteArray manifest = rest;
  if (data[0] & 1) {
    // The sealed description holds the fuzzer's bytes; the public fields fit a file of the
    // size written in the second byte's parts.
    const auto keys = TransferKeys::derive(link().key, link().transferId);
    PortableAead aead;
    const QByteArray sealed = aead.seal(keys.metaKey(), ChunkCipher::makeNonce(keys.transferId(), -1), rest,
                                        Manifest::_aad(keys.transferId()));
    const qint64 count = 1 + (data[0] >> 1) % 4;
    Json m = {{"v", 1}, {"id", link().id.toStdString()}, {"chunkSize", ChunkLayout::kChunkSize},
              {"chunkCount", count}, {"cipherSize", qint64(data[0]) * 1000 + 16 * count},
              {"meta", TransferKeys::b64u(sealed).toStdString()}};
    manifest = QByteArray::fromStdString(m.dump());
  }
  try {
    const RemoteFile file = RemoteFile::fromManifest(link(), manifest, *AeadOpener::portable());
    const Json m = Json::parse(manifest.toStdString());
    const qint64 count = m["chunkCount"].get<qint64>();
    if (file.layout.count() != count) fuzz::fail("accepted a part count that does not fit the size");
    if (file.size() != m["cipherSize"].get<qint64>() - 16 * count) fuzz::fail("accepted a size the parts do not hold");
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (!hex.match(file.sha256).hasMatch()) fuzz::fail("accepted a digest that is not 64 hex digits");
  } catch (const ReceiveError&) {
  }
  return 0;
}
