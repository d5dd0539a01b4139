/*
 * Pins down how a file is cut into 8 MiB parts and how each part is sealed. The layout tests
 * compare part counts and sizes with worked values. The cipher tests rebuild the nonce and the
 * associated data by hand from the id, index, count and total size, then open the sealed parts
 * through sodiumOpen instead of the cipher's own helpers, so a change of format shows up even if
 * the cipher stays consistent with itself. Keys come from fixed patterns, which makes each run
 * repeatable.
 */
#include "aead.h"
#include "chunk_cipher.h"
#include "crypto_support.h"
#include "layout.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>

using namespace kavro;
using namespace kavro::test;

namespace {

constexpr qint64 MiB8 = 8388608;

// Counts seals, so a rejected call can be shown to have sealed nothing.
class CountingAead final : public Aead {
 public:
  QString name() const override { return QStringLiteral("counting"); }
  void sealInPlace(const QByteArray& k, const QByteArray& n, char* data, qint64 size,
                   const QByteArray& ad) const override {
    ++calls;
    inner.sealInPlace(k, n, data, size, ad);
  }
  // Mutable because sealInPlace is const and still has to count.
  mutable std::atomic<int> calls{0};
  PortableAead inner;
};

// Writes v most significant byte first, so be64(7) is seven zero bytes and then 07. The buffer can
// start uninitialized because qToBigEndian fills all eight bytes.
QByteArray be64(quint64 v) {
  QByteArray b(8, Qt::Uninitialized);
  qToBigEndian(v, b.data());
  return b;
}

TransferKeys fixedKeys() { return TransferKeys::derive(pattern(32, 41), pattern(16, 42)); }

}  // namespace

TEST(ChunkLayout, CountsAndPartSizes) {
  struct Case { qint64 total, count, firstSize, lastSize; };
  // Size 0 still has one part, of 0 bytes. An exact multiple of 8 MiB gets no empty extra part,
  // while one byte more opens a new part of size 1. For 20000000, two full parts take 16777216
  // bytes and leave 3222784 for the third.
  const Case cases[] = {
      {0, 1, 0, 0},
      {1, 1, 1, 1},
      {10, 1, 10, 10},
      {MiB8 - 1, 1, MiB8 - 1, MiB8 - 1},
      {MiB8, 1, MiB8, MiB8},
      {MiB8 + 1, 2, MiB8, 1},
      {2 * MiB8, 2, MiB8, MiB8},
      {20000000, 3, MiB8, 20000000 - 2 * MiB8},
      {Q_INT64_C(1) << 40, Q_INT64_C(131072), MiB8, MiB8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    const ChunkLayout l(c.total);
    EXPECT_EQ(l.totalSize(), c.total);
    EXPECT_EQ(l.chunkSize(), MiB8);
    EXPECT_EQ(l.count(), c.count);
    EXPECT_EQ(ChunkLayout::_count(c.total), c.count);
    EXPECT_EQ(l.plainSize(0), c.firstSize);
    EXPECT_EQ(l.plainSize(l.count() - 1), c.lastSize);
    // Valid indexes run from 0 to count - 1, so the count itself is already out of range.
    EXPECT_THROW(l.plainSize(l.count()), std::out_of_range);
    EXPECT_THROW(l.plainSize(-1), std::out_of_range);
  }
  // The largest size still has a count and no overflow.
  EXPECT_EQ(ChunkLayout::_count(std::numeric_limits<qint64>::max()),
            std::numeric_limits<qint64>::max() / MiB8 + 1);
}

TEST(ChunkLayout, TextFormAndNegativeSize) {
  EXPECT_EQ(ChunkLayout(10).toString(), QStringLiteral("ChunkLayout(total=10, chunk=8388608, count=1)"));
  EXPECT_EQ(messageOf([] { ChunkLayout(-5); }), "totalSize must not be negative, got -5");
  EXPECT_THROW(ChunkLayout::_count(-1), std::invalid_argument);
}

TEST(ChunkCipher, NonceLayout) {
  const QByteArray id = pattern(16, 50);
  EXPECT_EQ(ChunkCipher::makeNonce(id, 0), id + be64(0));
  EXPECT_EQ(ChunkCipher::makeNonce(id, 0x0102030405060708), id + QByteArray::fromHex("0102030405060708"));
  // makeNonce does not range-check the index: -1 is written as its two's complement bits, eight ff
  // bytes.
  EXPECT_EQ(ChunkCipher::makeNonce(id, -1), id + QByteArray(8, char(0xff)));
  // Only the first 16 bytes of a longer id are used; a shorter one is refused.
  EXPECT_EQ(ChunkCipher::makeNonce(id + "extra", 7), id + be64(7));
  EXPECT_EQ(messageOf([&] { ChunkCipher::makeNonce(id.left(15), 0); }),
            "transferId must have at least 16 bytes, got 15");
  EXPECT_THROW(ChunkCipher::makeNonce(QByteArray(), 0), std::out_of_range);

  const ChunkCipher c(fixedKeys(), ChunkLayout(3 * MiB8), std::make_shared<PortableAead>());
  const QByteArray n0 = c.nonce(0), n1 = c.nonce(1);
  EXPECT_EQ(n0, ChunkCipher::makeNonce(c.keys().transferId(), 0));
  // The nonce is 24 bytes, 16 of id and 8 of big-endian index. Indexes 0 and 1 therefore differ in
  // the last byte alone, byte 23.
  EXPECT_EQ(n0.left(23), n1.left(23));
  EXPECT_NE(n0[23], n1[23]);
}

TEST(ChunkCipher, AssociatedDataLayout) {
  const TransferKeys keys = fixedKeys();
  // Two full parts and 5 bytes make three parts, so index 2 below is the last one and the encoded
  // count is 3.
  const qint64 total = 2 * MiB8 + 5;
  const ChunkCipher c(keys, ChunkLayout(total), std::make_shared<PortableAead>());
  const QByteArray prefix = QByteArrayLiteral("kavroferrow/v1/chunk");
  const int P = prefix.size();
  EXPECT_EQ(c.aad(2), prefix + keys.transferId() + be64(2) + be64(3) + be64(quint64(total)));
  const QByteArray a0 = c.aad(0), a1 = c.aad(1);
  // The 40 bytes after the prefix are the 16-byte id and three 8-byte numbers: index, count and
  // total size. This is an ASSERT because the loop and the slices below rely on that length.
  ASSERT_EQ(a0.size(), P + 40);
  for (int b = 0; b < a0.size(); ++b) {
    // The index sits right behind the prefix and the id. Everything outside these eight bytes must
    // be the same for all parts of one transfer.
    const bool inIndex = b >= P + 16 && b < P + 24;
    if (!inIndex) EXPECT_EQ(a0[b], a1[b]) << "byte " << b;
  }
  EXPECT_NE(a0.mid(P + 16, 8), a1.mid(P + 16, 8));
}

// What the receiving side does: open each sealed part with libsodium, the data key, and a
// nonce and associated data built from the format alone.
TEST(ChunkCipher, SealedPartsOpenWithTheFormatRules) {
  const TransferKeys keys = fixedKeys();
  // Gives a full part and a short one of 1000 bytes, which is why the count is written as a
  // literal 2 in the checks below.
  const qint64 total = MiB8 + 1000;
  const ChunkLayout layout(total);
  const QByteArray file = pattern(total, 60);
  for (AeadPtr aead : {AeadPtr(SodiumAead::fromSodium(sodium())), AeadPtr(std::make_shared<PortableAead>())}) {
    SCOPED_TRACE(aead->name().toStdString());
    const ChunkCipher c(keys, layout, aead);
    const auto nonceOf = [&](quint64 i) { return keys.transferId() + be64(i); };
    const auto aadOf = [&](quint64 i, quint64 count, quint64 size, const QByteArray& id) {
      return QByteArrayLiteral("kavroferrow/v1/chunk") + id + be64(i) + be64(count) + be64(size);
    };
    qint64 sealedTotal = 0;
    for (qint64 i = 0; i < layout.count(); ++i) {
      const QByteArray plain = file.mid(i * MiB8, layout.plainSize(i));
      const QByteArray sealed = c.encrypt(i, plain);
      sealedTotal += sealed.size();
      const QByteArray id = keys.transferId();
      // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both operands, here up
      // to 8 MiB each.
      EXPECT_TRUE(sodiumOpen(keys.dataKey(), nonceOf(i), sealed, aadOf(i, 2, total, id)) == plain);
      // Any other transfer, position, part count or size fails authentication.
      QByteArray otherId = id;
      otherId[0] = char(otherId[0] ^ 1);
      // With two parts, i ^ 1 is the index of the other one: 0 becomes 1 and 1 becomes 0.
      EXPECT_FALSE(sodiumOpen(keys.dataKey(), nonceOf(i), sealed, aadOf(i ^ 1, 2, total, id)));
      EXPECT_FALSE(sodiumOpen(keys.dataKey(), nonceOf(i), sealed, aadOf(i, 3, total, id)));
      EXPECT_FALSE(sodiumOpen(keys.dataKey(), nonceOf(i), sealed, aadOf(i, 2, total + 1, id)));
      EXPECT_FALSE(sodiumOpen(keys.dataKey(), nonceOf(i), sealed, aadOf(i, 2, total, otherId)));
      EXPECT_FALSE(sodiumOpen(keys.dataKey(), nonceOf(i ^ 1), sealed, aadOf(i, 2, total, id)));
      EXPECT_FALSE(sodiumOpen(keys.metaKey(), nonceOf(i), sealed, aadOf(i, 2, total, id)));
    }
    // Each part grows by a 16-byte tag, so 8389608 plain bytes become 8389640 sealed ones.
    EXPECT_EQ(sealedTotal, total + 16 * layout.count());
  }
}

TEST(ChunkCipher, EmptyFileIsOneTagOnlyPart) {
  const TransferKeys keys = fixedKeys();
  const ChunkCipher c(keys, ChunkLayout(0), SodiumAead::fromSodium(sodium()));
  const QByteArray sealed = c.encrypt(0, QByteArray());
  EXPECT_EQ(sealed.size(), 16);
  EXPECT_EQ(sodiumOpen(keys.dataKey(), c.nonce(0), sealed, c.aad(0)), QByteArray());
}

TEST(ChunkCipher, BadPartsAreRejectedBeforeSealing) {
  // The test keeps its own pointer to the object it hands to the cipher, so it can read the
  // counter afterwards.
  auto counting = std::make_shared<CountingAead>();
  const ChunkCipher c(fixedKeys(), ChunkLayout(10), counting);
  EXPECT_EQ(messageOf([&] { c.encrypt(0, pattern(9, 1)); }), "chunk 0 must be 10 bytes, got 9");
  EXPECT_EQ(messageOf([&] { c.encrypt(0, pattern(11, 1)); }), "chunk 0 must be 10 bytes, got 11");
  EXPECT_THROW(c.encrypt(0, pattern(9, 1)), std::invalid_argument);
  // The range check comes first, whatever the length.
  EXPECT_THROW(c.encrypt(1, pattern(9, 1)), std::out_of_range);
  EXPECT_THROW(c.encrypt(-1, pattern(10, 1)), std::out_of_range);
  EXPECT_EQ(counting->calls.load(), 0);
  // 10 plain bytes and the 16-byte tag. This accepted call also shows that the counter works,
  // without which the zero above would prove nothing.
  EXPECT_EQ(c.encrypt(0, pattern(10, 1)).size(), 26);
  EXPECT_EQ(counting->calls.load(), 1);
}
