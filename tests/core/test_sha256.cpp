/*
 * Checks the hash against published answers, then feeds it data in pieces and expects the one-shot
 * result, even after the digest has been read.
 */
#include "crypto_support.h"
#include "sha256.h"

#include <gtest/gtest.h>

using namespace kavro;

TEST(Sha256, KnownAnswersAndStreamingEqualsOneShot) {
  // FIPS 180-2, Appendix B.1 and the empty message.
  Sha256 abc;
  abc.update("abc", 3);
  EXPECT_EQ(abc.hexDigest(),
            QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(Sha256().hexDigest(),
            QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

  const QByteArray data = test::pattern(3 * 1000 * 1000 + 7, 9);
  Sha256 streamed;
  // 65521 is not a multiple of SHA-256's 64-byte block, so pieces end inside blocks. The 46th and
  // last one has 51562 bytes.
  for (qsizetype at = 0; at < data.size(); at += 65521)
    streamed.update(data.constData() + at, std::min<qsizetype>(65521, data.size() - at));
  EXPECT_EQ(streamed.digest(), Sha256::of(data));
  EXPECT_EQ(streamed.digest(), Sha256::of(data)) << "reading the digest must not end the stream";
  streamed.update("x", 1);
  EXPECT_EQ(streamed.digest(), Sha256::of(data + "x"));
}
