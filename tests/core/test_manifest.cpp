/*
 * Checks the manifest that accompanies a transfer: public sizes in the open, with the file's name,
 * type and hash sealed inside "meta". Manifest::seal takes the keys, a layout and a PrivateMeta,
 * and toJson gives the members in a fixed order. The tests play the receiver, decoding "meta" and
 * opening it with libsodium, and require both Aead providers to produce identical output.
 */
#include "crypto_support.h"
#include "manifest.h"

#include <gtest/gtest.h>

using namespace kavro;
using namespace kavro::test;

namespace {

// Returns the names in the order Json iterates them. The manifest's order is not alphabetical (v,
// id, chunkSize), so the tests depend on Json keeping insertion order.
std::vector<std::string> memberNames(const Json& j) {
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  return names;
}

// The name mixes non-ASCII letters and spaces, which the UTF-8 and compactness checks below make
// use of. The size is a parameter so that it can match the layout.
PrivateMeta sampleMeta(qint64 size) {
  PrivateMeta m;
  m.name = QStringLiteral("Übersicht — 報告 2024.pdf");
  m.size = size;
  m.mime = QStringLiteral("application/pdf");
  m.sha256 = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  m.created = 1718000000;
  return m;
}

}  // namespace

TEST(Manifest, JsonMembersInOrder) {
  const Json meta = sampleMeta(5).toJson();
  EXPECT_EQ(memberNames(meta), (std::vector<std::string>{"created", "mime", "name", "sha256", "size"}));
  EXPECT_TRUE(meta["created"].is_number_integer());
  EXPECT_TRUE(meta["size"].is_number_integer());

  const TransferKeys keys = TransferKeys::generate();
  const Json m = Manifest::seal(keys, ChunkLayout(5), sampleMeta(5), PortableAead()).toJson();
  EXPECT_EQ(memberNames(m),
            (std::vector<std::string>{"v", "id", "chunkSize", "chunkCount", "cipherSize", "meta"}));
  EXPECT_EQ(m["v"], Json(1));
  // Json compares numbers by value, so 1.0 would pass the line above; this check rules out a
  // floating-point version.
  EXPECT_TRUE(m["v"].is_number_integer());
  EXPECT_EQ(m["chunkSize"], Json(8388608));
  EXPECT_TRUE(m["meta"].is_string());
}

TEST(Manifest, SizesFollowTheLayout) {
  const TransferKeys keys = TransferKeys::generate();
  struct Case { qint64 total, count, cipher; };
  // cipherSize is the total plus 16 bytes for each part: 20000000 + 3 * 16 = 20000048. An empty
  // file still costs one tag.
  for (const Case& c : {Case{0, 1, 16}, Case{20000000, 3, 20000048}, Case{8388608, 1, 8388624}}) {
    const Manifest m = Manifest::seal(keys, ChunkLayout(c.total), sampleMeta(c.total), PortableAead());
    EXPECT_EQ(m.chunkCount, c.count) << c.total;
    EXPECT_EQ(m.cipherSize, c.cipher) << c.total;
    EXPECT_EQ(m.toJson()["chunkCount"], Json(c.count));
    EXPECT_EQ(m.toJson()["cipherSize"], Json(c.cipher));
  }
}

// What the receiver does with the manifest: decode "meta", open it with the metadata key,
// the id followed by eight 0xFF bytes as nonce, and "kavroferrow/v1/meta" || id.
TEST(Manifest, MetaOpensWithTheMetadataKeyOnly) {
  const TransferKeys keys = TransferKeys::generate();
  const PrivateMeta meta = sampleMeta(123456);
  const std::string metaJson = meta.toJson().dump();
  // Compact JSON, non-ASCII written as UTF-8 rather than escaped.
  EXPECT_EQ(metaJson.find(' ', metaJson.find("\"sha256\"")), std::string::npos);
  EXPECT_NE(metaJson.find("Übersicht — 報告 2024.pdf"), std::string::npos);

  for (auto aead : {AeadPtr(SodiumAead::fromSodium(sodium())), AeadPtr(std::make_shared<PortableAead>())}) {
    SCOPED_TRACE(aead->name().toStdString());
    const Json j = Manifest::seal(keys, ChunkLayout(123456), meta, *aead).toJson();
    const QString id = QString::fromStdString(j["id"].get<std::string>());
    EXPECT_EQ(id, keys.idString());
    EXPECT_EQ(id.size(), 22);
    EXPECT_FALSE(id.contains(u'='));

    const QByteArray sealed = TransferKeys::fromB64u(QString::fromStdString(j["meta"].get<std::string>()));
    // metaJson.size() counts UTF-8 bytes, not characters, and the tag adds 16.
    EXPECT_EQ(sealed.size(), qsizetype(metaJson.size()) + 16);

    const QByteArray tid = keys.transferId();
    // Part nonces carry the same id but count up from 0, so this ending keeps the metadata nonce
    // apart from them.
    const QByteArray nonce = tid + QByteArray(8, char(0xff));
    const QByteArray ad = QByteArrayLiteral("kavroferrow/v1/meta") + tid;
    EXPECT_EQ(Manifest::_aad(tid), ad);
    const auto opened = sodiumOpen(keys.metaKey(), nonce, sealed, ad);
    // Must stop the test here on failure, since opened is dereferenced next.
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->toStdString(), metaJson);
    const Json back = Json::parse(opened->toStdString());
    EXPECT_EQ(QString::fromStdString(back["name"].get<std::string>()), meta.name);
    EXPECT_EQ(back["size"], Json(123456));

    QByteArray otherTid = tid;
    otherTid[15] = char(otherTid[15] ^ 0x80);
    // Each of these three changes one input: the key, then the id in the associated data, then the
    // nonce, which here is the one part 0 would use.
    EXPECT_FALSE(sodiumOpen(keys.dataKey(), nonce, sealed, ad));
    EXPECT_FALSE(sodiumOpen(keys.metaKey(), nonce, sealed, Manifest::_aad(otherTid)));
    EXPECT_FALSE(sodiumOpen(keys.metaKey(), tid + QByteArray(8, '\0'), sealed, ad));
  }
}

// Equal text is possible because key, nonce and metadata are all fixed by the arguments; a random
// nonce inside seal would break this.
TEST(Manifest, BothProvidersSealTheSameManifest) {
  const TransferKeys keys = TransferKeys::generate();
  const Json a = Manifest::seal(keys, ChunkLayout(77), sampleMeta(77), *SodiumAead::fromSodium(sodium())).toJson();
  const Json b = Manifest::seal(keys, ChunkLayout(77), sampleMeta(77), PortableAead()).toJson();
  EXPECT_EQ(a.dump(), b.dump());
}
