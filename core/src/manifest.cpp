/*
 * Builds a transfer's public manifest with the private metadata sealed inside, and writes both as
 * JSON. seal and sealWithoutDigest choose the digest and nonce counter, then _seal encrypts the
 * metadata's JSON and fills the public fields from the layout.
 */
#include "manifest.h"

#include "chunk_cipher.h"

namespace kavro {

namespace {

constexpr qint64 kTagBytes = format::kTagSize;
constexpr qint64 kMetaCounter = format::kMetaCounter;

}  // namespace

Json PrivateMeta::toJson() const {
  Json j = Json::object();
  j["created"] = created;
  j["mime"] = mime.toStdString();
  j["name"] = name.toStdString();
  // Left out only of the description a one-pass send creates its transfer with.
  if (!sha256.isEmpty()) j["sha256"] = sha256.toStdString();
  j["size"] = size;
  return j;
}

Json Manifest::toJson() const {
  Json j = Json::object();
  j["v"] = format::kVersion;
  j["id"] = id.toStdString();
  j["chunkSize"] = chunkSize;
  j["chunkCount"] = chunkCount;
  j["cipherSize"] = cipherSize;
  j["meta"] = TransferKeys::b64u(meta).toStdString();
  if (password) j["password"] = password->toJson();
  return j;
}

Manifest Manifest::seal(const TransferKeys& keys, const ChunkLayout& layout,
                        const PrivateMeta& meta, const Aead& aead,
                        std::optional<PasswordStretch> password) {
  return _seal(keys, layout, meta, aead, std::move(password), kMetaCounter);
}

Manifest Manifest::sealWithoutDigest(const TransferKeys& keys, const ChunkLayout& layout,
                                     PrivateMeta meta, const Aead& aead,
                                     std::optional<PasswordStretch> password) {
  // meta is this function's own copy, so the caller's digest survives. PrivateMeta::toJson leaves
  // out an empty one.
  meta.sha256.clear();
  // Both manifests of a transfer may be sealed under the same key, and their plaintexts differ.
  // Sharing a counter would repeat the nonce, which breaks the AEAD's protection.
  return _seal(keys, layout, meta, aead, std::move(password), format::kDigestlessMetaCounter);
}

Manifest Manifest::_seal(const TransferKeys& keys, const ChunkLayout& layout,
                         const PrivateMeta& meta, const Aead& aead,
                         std::optional<PasswordStretch> password, qint64 counter) {
  const std::string text = meta.toJson().dump();  // compact: no white space between tokens
  const QByteArray plaintext(text.data(), qsizetype(text.size()));
  Manifest m;
  // The transfer id enters the nonce and the associated data, which ties the sealed metadata to
  // this transfer.
  m.meta = aead.seal(keys.metaKey(), ChunkCipher::makeNonce(keys.transferId(), counter),
                     plaintext, _aad(keys.transferId()));
  m.id = keys.idString();
  m.chunkSize = ChunkLayout::kChunkSize;
  m.chunkCount = layout.count();
  // Each part carries its own 16-byte tag: 10 bytes in one part make 26, and an empty file, sent
  // as one empty part, makes 16.
  m.cipherSize = layout.totalSize() + kTagBytes * layout.count();
  m.password = std::move(password);
  return m;
}

QByteArray Manifest::_aad(const QByteArray& transferId) {
  return QByteArray(format::kMetaAadPrefix.data(), qsizetype(format::kMetaAadPrefix.size())) + transferId;
}

}  // namespace kavro
