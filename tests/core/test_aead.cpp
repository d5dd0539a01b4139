/*
 * Holds the libsodium, Botan and OpenSSL implementations of XChaCha20-Poly1305 to the same bytes,
 * so that a part sealed by one can be opened by another. A fixture builds one of each, and most
 * tests run the same check over all of them. A published vector fixes the expected output; beyond
 * it, libsodium's result serves as the reference for the other two. The last test needs no
 * fixture, as it is about finding and loading libsodium itself.
 */
#include "aead.h"
#include "crypto_support.h"
#include "sodium.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kavro;
using namespace kavro::test;

namespace {

constexpr qsizetype kPart = 8 * 1024 * 1024;

struct Providers : ::testing::Test {
  std::shared_ptr<SodiumAead> sodiumAead = SodiumAead::fromSodium(sodium());
  PortableAead portable;
  std::shared_ptr<OpensslAead> openssl = OpensslAead::create();
  // The pointers are borrowed from the members, so they are good only while the fixture lives,
  // which is one test.
  std::vector<const Aead*> all() const { return {sodiumAead.get(), &portable, openssl.get()}; }
};

}  // namespace

TEST_F(Providers, SealIetfDraftVector) {
  const auto v = readVectors("xchacha20poly1305_ietf_draft.txt");
  ASSERT_EQ(v.size(), 1u);
  const auto& c = v[0];
  const QByteArray key = hex(c.at("key")), nonce = hex(c.at("nonce")), aad = hex(c.at("aad"));
  const QByteArray plaintext = hex(c.at("plaintext"));
  // seal returns the ciphertext with the tag appended, while the vector file lists them
  // separately.
  const QByteArray expected = hex(c.at("ciphertext")) + hex(c.at("tag"));
  ASSERT_EQ(plaintext.size(), 114);
  for (const Aead* a : all()) {
    EXPECT_EQ(a->seal(key, nonce, plaintext, aad).toHex(), expected.toHex())
        << a->name().toStdString();
  }
  // Checks the opening side against the same vector, so the helper can be relied on for the round
  // trips in the next test.
  EXPECT_EQ(sodiumOpen(key, nonce, expected, aad), plaintext);
}

TEST_F(Providers, ByteIdenticalOverSizesAndAssociatedData) {
  const QByteArray key = pattern(32, 11), nonce = pattern(24, 12);
  // Sizes around Botan's 64-byte granule and the whole part size.
  const qsizetype sizes[] = {0, 1, 15, 16, 63, 64, 65, 1000, kPart - 1, kPart};
  // 60 is not a multiple of 16, so Poly1305 has to pad the associated data with 4 zero bytes; the
  // empty array covers having none.
  const QByteArray ads[] = {QByteArray(), pattern(60, 13)};
  for (qsizetype n : sizes) {
    const QByteArray plaintext = pattern(n, quint32(n));
    for (const QByteArray& ad : ads) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " ad=" << ad.size());
      const QByteArray s = sodiumAead->seal(key, nonce, plaintext, ad);
      const QByteArray p = portable.seal(key, nonce, plaintext, ad);
      // Sealing adds the 16-byte tag and nothing else: 0 bytes give 16, 1000 give 1016.
      ASSERT_EQ(s.size(), n + 16);
      // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both arrays on a mismatch, up to
      // 8 MiB each.
      EXPECT_TRUE(s == p);
      EXPECT_TRUE(openssl->seal(key, nonce, plaintext, ad) == s);
      EXPECT_TRUE(sodiumOpen(key, nonce, p, ad) == plaintext);
    }
  }
}

TEST_F(Providers, AssociatedDataChangesOnlyTheTag) {
  const QByteArray key = pattern(32, 21), nonce = pattern(24, 22), plaintext = pattern(300, 23);
  QByteArray ad = pattern(40, 24);
  for (const Aead* a : all()) {
    const QByteArray before = a->seal(key, nonce, plaintext, ad);
    QByteArray ad2 = ad;
    // Flips one bit. Writing to ad2 detaches it from ad, so the next provider starts from the
    // unchanged data.
    ad2[17] = char(ad2[17] ^ 1);
    const QByteArray after = a->seal(key, nonce, plaintext, ad2);
    // Of the 316 sealed bytes the first 300 are ciphertext, which depends on key, nonce and
    // plaintext alone; the associated data enters only the last 16, the tag.
    EXPECT_EQ(before.left(300), after.left(300));
    EXPECT_NE(before.right(16), after.right(16));
  }
}

TEST_F(Providers, RejectKeyAndNonceOfWrongSize) {
  const QByteArray plaintext = pattern(10, 1);
  struct Case { int key, nonce; const char* message; };
  const Case cases[] = {
      {31, 24, "XChaCha20-Poly1305 key must be 32 bytes, got 31"},
      {0, 24, "XChaCha20-Poly1305 key must be 32 bytes, got 0"},
      {32, 12, "XChaCha20-Poly1305 nonce must be 24 bytes, got 12"},
      {32, 25, "XChaCha20-Poly1305 nonce must be 24 bytes, got 25"},
  };
  for (const Aead* a : all())
    for (const Case& c : cases) {
      const QByteArray key = pattern(c.key, 2), nonce = pattern(c.nonce, 3);
      // Sealed twice on purpose: this call checks the wording, which must be the same for every
      // provider, and the one below the exception's type.
      EXPECT_EQ(messageOf([&] { a->seal(key, nonce, plaintext, {}); }), c.message)
          << a->name().toStdString();
      EXPECT_THROW(a->seal(key, nonce, plaintext, {}), std::invalid_argument);
    }
}

TEST_F(Providers, Names) {
  const QString v = sodium()->versionString();
  EXPECT_FALSE(v.isEmpty());
  EXPECT_EQ(sodiumAead->name(), QStringLiteral("libsodium ") + v + QStringLiteral(" (FFI)"));
  EXPECT_TRUE(portable.name().startsWith(QStringLiteral("Botan 2.")));
  EXPECT_TRUE(openssl->name().startsWith(QStringLiteral("OpenSSL 3."))) << openssl->name().toStdString();
}

// Both threads share one Aead object, so seal must not keep unguarded state between calls. Each
// part has its own nonce and associated data, so any mixing of the two shows as different bytes.
TEST_F(Providers, TwoThreadsSealingAtOnceGiveTheSequentialBytes) {
  const QByteArray key = pattern(32, 31);
  const QByteArray partA = pattern(kPart, 32), partB = pattern(kPart, 33);
  const QByteArray nonceA = pattern(24, 34), nonceB = pattern(24, 35);
  const QByteArray adA = pattern(60, 36), adB = pattern(60, 37);
  for (const Aead* a : all()) {
    const QByteArray seqA = a->seal(key, nonceA, partA, adA);
    const QByteArray seqB = a->seal(key, nonceB, partB, adB);
    for (int round = 0; round < 3; ++round) {
      // Fresh in each round, so a result left from an earlier round cannot pass for a new one.
      // They are read only after both joins.
      QByteArray parA, parB;
      std::thread ta([&] { parA = a->seal(key, nonceA, partA, adA); });
      std::thread tb([&] { parB = a->seal(key, nonceB, partB, adB); });
      ta.join();
      tb.join();
      EXPECT_TRUE(parA == seqA) << a->name().toStdString();
      EXPECT_TRUE(parB == seqB) << a->name().toStdString();
    }
  }
}

TEST(SodiumLoader, ReportsEveryUnusableCandidate) {
  // A name that does not exist, and a real library that is not libsodium.
  try {
    Sodium::load({QStringLiteral("libkavro-no-such-sodium.so.23"), QStringLiteral("libm.so.6")});
    // FAIL returns from the test instead of throwing, so the handler below sees only what load
    // threw.
    FAIL() << "loaded libsodium from libraries that are not libsodium";
  } catch (const SodiumUnavailable& e) {
    const std::string m = e.what();
    EXPECT_EQ(m.rfind("libsodium is not available (", 0), 0u) << m;
    EXPECT_NE(m.find("libkavro-no-such-sodium.so.23"), std::string::npos) << m;
    // libm opens without trouble, so a candidate has to be judged by the functions it exports, and
    // the message lists those it lacks.
    EXPECT_NE(m.find("libm.so.6 lacks sodium_init, crypto_aead_xchacha20poly1305_ietf_encrypt"),
              std::string::npos) << m;
  }
  EXPECT_THROW(Sodium::load({}), SodiumUnavailable);
  // A usable library later in the list is still found.
  auto s = Sodium::load({QStringLiteral("libm.so.6"), QStringLiteral("libsodium.so.23")});
  // The same version as the shared instance shows that the search went past libm and ended at a
  // working libsodium.
  EXPECT_EQ(s->versionString(), sodium()->versionString());
}
