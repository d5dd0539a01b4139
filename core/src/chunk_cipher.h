#pragma once
// Seals one part of a file. The nonce and associated data bind each sealed part to its
// transfer, its position, the part count and the file's size; the receiving side opens
// parts with exactly these rules.

#include "aead.h"
#include "keys.h"
#include "layout.h"

#include <QByteArray>

namespace kavro {

class ChunkCipher {
 public:
  ChunkCipher(TransferKeys keys, ChunkLayout layout, AeadPtr aead);

  const TransferKeys& keys() const { return _keys; }
  const ChunkLayout& layout() const { return _layout; }
  const AeadPtr& aead() const { return _aead; }

  // Sealed part i. Range-checks i (std::out_of_range), then throws std::invalid_argument
  // "chunk <i> must be <n> bytes, got <len>" for a plaintext of the wrong length.
  // Safe to call from several threads at once.
  QByteArray encrypt(qint64 i, const QByteArray& plaintext) const;
  // Part i sealed in place: data holds its plaintext and has room for the 16-byte tag after
  // it. Range-checks i.
  void encryptInPlace(qint64 i, char* data) const;
  // transferId[0..16) || big-endian counter i
  QByteArray nonce(qint64 i) const;
  // "kavroferrow/v1/chunk" || transferId[0..16) || BE64 i || BE64 count || BE64 totalSize
  QByteArray aad(qint64 i) const;
  // 16 bytes of the transfer id then the counter, big-endian; -1 writes all 64 bits set.
  // std::out_of_range when the transfer id has fewer than 16 bytes.
  static QByteArray makeNonce(const QByteArray& transferId, qint64 counter);

 private:
  TransferKeys _keys;
  ChunkLayout _layout;
  AeadPtr _aead;
};

}  // namespace kavro
