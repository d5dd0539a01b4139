/*
 * Checks key derivation and the base64url text form of keys and ids. hkdfSha256 is first tested
 * against published vectors, then serves as a reference for TransferKeys::derive, next to a
 * separate HMAC calculation. Further tests cover the password input, the order of the length
 * checks, fresh random keys, and text that must decode exactly or be refused.
 */
#include "crypto_support.h"
#include "errors.h"
#include "keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <set>

using namespace kavro;
using namespace kavro::test;

namespace {

// HMAC-SHA256 through OpenSSL's one-shot HMAC, independent of the EVP_KDF path under test.
QByteArray hmac(const QByteArray& key, const QByteArray& msg) {
  // SHA-256 gives 32 bytes, so the digest fills this buffer exactly.
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.constData(), int(key.size()),
       reinterpret_cast<const unsigned char*>(msg.constData()), size_t(msg.size()), out, &len);
  return QByteArray(reinterpret_cast<const char*>(out), int(len));
}

}  // namespace

TEST(Hkdf, MatchesRfc5869Vectors) {
  const auto cases = readVectors("hkdf_sha256_rfc5869.txt");
  // Stops here if the file yields another number of cases, since a loop over no cases would pass
  // without testing anything.
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE("RFC 5869 case " + c.at("case"));
    const QByteArray ikm = hex(c.at("ikm")), salt = hex(c.at("salt")), info = hex(c.at("info"));
    // Extract step: the salt is the HMAC key, the input keying material the message.
    EXPECT_EQ(hmac(salt, ikm).toHex(), hex(c.at("prk")).toHex());
    // Compared as text, and toHex writes lower case, so okm must be lower case in the vector file.
    EXPECT_EQ(hkdfSha256(ikm, salt, info, std::stoi(c.at("length"))).toHex(),
              QByteArray::fromStdString(c.at("okm")));
  }
}

TEST(TransferKeys, DeriveIsHkdfWithTransferIdAsSalt) {
  const QByteArray key = pattern(32, 1), id = pattern(16, 2);
  const TransferKeys k = TransferKeys::derive(key, id);
  // The single-block form: PRK = HMAC(id, key); subkey = HMAC(PRK, info || 0x01).
  const QByteArray prk = hmac(id, key);
  // One HMAC block is enough because a subkey is 32 bytes, the full SHA-256 output. Longer output
  // would need further blocks chained to this one.
  EXPECT_EQ(k.dataKey(), hmac(prk, QByteArrayLiteral("kavroferrow/v1/data\x01")));
  EXPECT_EQ(k.metaKey(), hmac(prk, QByteArrayLiteral("kavroferrow/v1/meta\x01")));
  EXPECT_EQ(k.dataKey(), hkdfSha256(key, id, "kavroferrow/v1/data", 32));
  EXPECT_EQ(k.key(), key);
  EXPECT_EQ(k.transferId(), id);
  EXPECT_NE(k.dataKey(), k.metaKey());
  EXPECT_EQ(k.fragment(), TransferKeys::b64u(key));
  EXPECT_EQ(k.idString(), TransferKeys::b64u(id));
}

TEST(TransferKeys, DeriveIsDeterministicAndEveryInputBitMatters) {
  const QByteArray key = pattern(32, 3), id = pattern(16, 4);
  const TransferKeys a = TransferKeys::derive(key, id), b = TransferKeys::derive(key, id);
  EXPECT_EQ(a.dataKey(), b.dataKey());
  EXPECT_EQ(a.metaKey(), b.metaKey());
  for (int which = 0; which < 2; ++which) {
    // Fresh copies on each pass, so exactly one bit differs from the originals: in the key when
    // which is 0, in the id when it is 1.
    QByteArray k2 = key, id2 = id;
    (which == 0 ? k2 : id2)[5] ^= 0x10;
    const TransferKeys c = TransferKeys::derive(k2, id2);
    EXPECT_NE(c.dataKey(), a.dataKey()) << which;
    EXPECT_NE(c.metaKey(), a.metaKey()) << which;
  }
}

// With a password, HKDF's input is the link's key followed by the stretched password; the
// master key the link carries stays the link's alone.
TEST(TransferKeys, APasswordKeyIsAppendedToTheInputKeyingMaterial) {
  const QByteArray key = pattern(32, 1), id = pattern(16, 2), pwKey = pattern(32, 9);
  const TransferKeys k = TransferKeys::derive(key, id, pwKey);
  // The order matters: the link's key comes first and the password key second, 64 bytes in all.
  // Swapping them would give other subkeys.
  EXPECT_EQ(k.dataKey(), hkdfSha256(key + pwKey, id, "kavroferrow/v1/data", 32));
  EXPECT_EQ(k.metaKey(), hkdfSha256(key + pwKey, id, "kavroferrow/v1/meta", 32));
  EXPECT_NE(k.dataKey(), TransferKeys::derive(key, id).dataKey());
  EXPECT_EQ(k.key(), key);
  EXPECT_EQ(k.fragment(), TransferKeys::b64u(key));
}

TEST(TransferKeys, DeriveRejectsWrongLengthsKeyFirst) {
  // Rows that omit passwordKeyLen get 0 and so pass an empty password key. Rows with two bad
  // lengths fix the order of the checks: 31/15 reports the key, and 32/15 with a 31-byte password
  // key reports the id.
  struct Case { int keyLen, idLen; const char* message; int passwordKeyLen = 0; };
  const Case cases[] = {
      {31, 16, "key must be 32 bytes"}, {33, 16, "key must be 32 bytes"},
      {0, 16, "key must be 32 bytes"},  {31, 15, "key must be 32 bytes"},
      {32, 15, "transferId must be 16 bytes"}, {32, 17, "transferId must be 16 bytes"},
      {32, 0, "transferId must be 16 bytes"},
      {32, 16, "passwordKey must be 32 bytes", 31}, {32, 16, "passwordKey must be 32 bytes", 64},
      {32, 15, "transferId must be 16 bytes", 31},
  };
  for (const Case& c : cases) {
    const QByteArray key = pattern(c.keyLen, 5), id = pattern(c.idLen, 6);
    const QByteArray keyBefore = key, idBefore = id;
    try {
      TransferKeys::derive(key, id, pattern(c.passwordKeyLen, 7));
      // Reached only if derive did not throw. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << c.keyLen << "/" << c.idLen << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.keyLen << "/" << c.idLen;
    }
    EXPECT_EQ(key, keyBefore);
    EXPECT_EQ(id, idBefore);
  }
}

TEST(TransferKeys, GenerateDrawsFreshKeyAndId) {
  const TransferKeys a = TransferKeys::generate(), b = TransferKeys::generate();
  EXPECT_EQ(a.key().size(), 32);
  EXPECT_EQ(a.transferId().size(), 16);
  EXPECT_NE(a.key(), b.key());
  EXPECT_NE(a.transferId(), b.transferId());
  // The subkeys are those of derive, so a resumed transfer gets the same ones back.
  const TransferKeys again = TransferKeys::derive(TransferKeys::fromB64u(a.fragment()),
                                                  TransferKeys::fromB64u(a.idString()));
  // Key and id went through their text forms and back, so equal subkeys show that the two strings
  // are enough to restore them.
  EXPECT_EQ(again.dataKey(), a.dataKey());
  EXPECT_EQ(again.metaKey(), a.metaKey());
  EXPECT_EQ(TransferKeys::randomBytes(0).size(), 0);
  EXPECT_EQ(TransferKeys::randomBytes(1000).size(), 1000);
}

TEST(Base64Url, MatchesRfc4648Vectors) {
  const auto rows = readVectors("base64url_rfc4648.txt");
  ASSERT_EQ(rows.size(), 9u);
  for (const auto& r : rows) {
    // A row may lack either entry, which is read as empty, because at() would throw on a missing
    // one.
    const QByteArray bytes = hex(r.count("bytes") ? r.at("bytes") : "");
    const QString text = QString::fromStdString(r.count("text") ? r.at("text") : "");
    EXPECT_EQ(TransferKeys::b64u(bytes), text);
    EXPECT_EQ(TransferKeys::fromB64u(text), bytes) << text.toStdString();
  }
}

TEST(Base64Url, KeyAndIdLengthsAndRoundTripOfEveryLength) {
  // Covers all three remainders of a length divided by 3, the cases in which padded base64 would
  // end in zero, one or two '=' signs.
  for (int n = 0; n <= 100; ++n) {
    const QByteArray x = TransferKeys::randomBytes(n);
    const QString t = TransferKeys::b64u(x);
    EXPECT_FALSE(t.contains(u'=') || t.contains(u'+') || t.contains(u'/')) << t.toStdString();
    EXPECT_EQ(TransferKeys::fromB64u(t), x) << n;
    // Each character carries 6 bits: 128 bits need 22 characters and 256 bits need 43, where
    // padding would make it 24 and 44.
    if (n == 16) EXPECT_EQ(t.size(), 22);
    if (n == 32) EXPECT_EQ(t.size(), 43);
  }
}

TEST(Base64Url, RejectsWhatIsNotUnpaddedBase64Url) {
  // One leftover character holds 6 bits, too few for a byte. "Zm+v" and "Zm/v" have a valid length
  // and fail only because '+' and '/' belong to the standard alphabet.
  const char* bad[] = {"Zm9vY",  // length 1 mod 4
                       "A",      "Zm+v", "Zm/v", "Zm 9v", "Zm9v\n", " Zm9v", "Zm9v!",
                       "Zm9\xc3\xa4"};
  for (const char* t : bad) {
    // fromUtf8 turns the last entry's two escaped bytes into one character, so that text is four
    // characters long and its length alone would not get it refused.
    EXPECT_THROW(TransferKeys::fromB64u(QString::fromUtf8(t)), FormatError) << t;
  }
}
