/*
 * Seals the parts of a file with an AEAD, deriving the nonce and associated data from the part's
 * index on each call. Both sealing methods take the part's length from the layout and pass the two
 * values with the data key to the provider. The same index gives the same nonce, so under one set
 * of keys a part may be sealed again only with the same plaintext.
 */
#include "chunk_cipher.h"

#include <QtEndian>

#include <cstring>
#include <stdexcept>
#include <string>

namespace kavro {

namespace {

// Raw data over the literal, so nothing is freed at exit while a pool thread still seals.
const QByteArray kChunkPrefix =
    QByteArray::fromRawData(format::kChunkAadPrefix.data(), qsizetype(format::kChunkAadPrefix.size()));

void putBigEndian64(char* at, quint64 value) { qToBigEndian<quint64>(value, at); }

}  // namespace

ChunkCipher::ChunkCipher(TransferKeys keys, ChunkLayout layout, AeadPtr aead)
    : _keys(std::move(keys)), _layout(layout), _aead(std::move(aead)) {
  // Tests the member, since the parameter has already been moved from.
  if (!_aead) throw std::invalid_argument("ChunkCipher needs an AEAD provider");
}

QByteArray ChunkCipher::encrypt(qint64 i, const QByteArray& plaintext) const {
  // Comes first because the range check of i happens here; nonce and aad accept any i.
  const qint64 n = _layout.plainSize(i);
  if (plaintext.size() != n)
    throw std::invalid_argument("chunk " + std::to_string(i) + " must be " + std::to_string(n) +
                                " bytes, got " + std::to_string(plaintext.size()));
  return _aead->seal(_keys.dataKey(), nonce(i), plaintext, aad(i));
}

void ChunkCipher::encryptInPlace(qint64 i, char* data) const {
  _aead->sealInPlace(_keys.dataKey(), nonce(i), data, _layout.plainSize(i), aad(i));
}

QByteArray ChunkCipher::nonce(qint64 i) const { return makeNonce(_keys.transferId(), i); }

QByteArray ChunkCipher::aad(qint64 i) const {
  const int p = kChunkPrefix.size();
  // 40 = 16 id bytes + 3 × 8 for index, count and size. The copies below fill every byte, so the
  // buffer can start uninitialized.
  QByteArray out(p + 40, Qt::Uninitialized);
  char* d = out.data();
  std::memcpy(d, kChunkPrefix.constData(), p);
  std::memcpy(d + p, _keys.transferId().constData(), 16);
  putBigEndian64(d + p + 16, quint64(i));
  putBigEndian64(d + p + 24, quint64(_layout.count()));
  putBigEndian64(d + p + 32, quint64(_layout.totalSize()));
  return out;
}

QByteArray ChunkCipher::makeNonce(const QByteArray& transferId, qint64 counter) {
  // Without this the 16-byte copy would read past a shorter id; bytes after the sixteenth are
  // ignored.
  if (transferId.size() < 16)
    throw std::out_of_range("transferId must have at least 16 bytes, got " +
                            std::to_string(transferId.size()));
  QByteArray out(24, Qt::Uninitialized);
  std::memcpy(out.data(), transferId.constData(), 16);
  // Two's complement makes -1 all 64 bits set, the counter no part can reach.
  putBigEndian64(out.data() + 16, quint64(counter));
  return out;
}

}  // namespace kavro
