// The resume state's file text: exact encoding, round trip, and every way decoding refuses.

#include "errors.h"
#include "resume.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kavro;

// Pins the JSON text that holds an upload's resume state. The first test compares encode() with
// literal strings, so a moved or renamed member fails it. The second sends states through encode()
// and decode() and compares the fields. The last feeds decode() texts it must refuse and checks
// the error type, plus the message when the version is wrong.
TEST(UploadState, EncodesCompactlyWithMembersInOrderAndPartsInFinishingOrder) {
  UploadState fresh(QStringLiteral("AAECAwQFBgcICQoLDA0ODw"), QStringLiteral("up-1"));
  EXPECT_EQ(fresh.encode(), R"({"v":1,"id":"AAECAwQFBgcICQoLDA0ODw","uploadId":"up-1","done":{}})");

  UploadState noUpload(QStringLiteral("T"), std::nullopt);
  // Keys go in as 2, 0, 1 and must come out that way; a container sorted by key would write 0, 1,
  // 2 and fail.
  noUpload.done[2] = QStringLiteral("\"e2\"");
  noUpload.done[0] = QStringLiteral("\"e0\"");
  noUpload.done[1] = QStringLiteral("\"e1\"");
  EXPECT_EQ(noUpload.encode(),
            R"({"v":1,"id":"T","done":{"2":"\"e2\"","0":"\"e0\"","1":"\"e1\""}})");

  // The second number does not fit in 32 bits, so a narrower integer on the way would change the
  // text.
  noUpload.onePass = OnePassStart{1700000000, 1700000000123};
  EXPECT_EQ(noUpload.encode(),
            R"({"v":1,"id":"T","done":{"2":"\"e2\"","0":"\"e0\"","1":"\"e1\""},)"
            R"("onePass":{"created":1700000000,"modifiedMs":1700000000123}})");
}

TEST(UploadState, DecodeOfEncodeGivesTheSameState) {
  for (const std::optional<QString>& uploadId : {std::optional<QString>(QStringLiteral("up-é")),
                                                 std::optional<QString>()}) {
    UploadState state(QStringLiteral("id-1"), uploadId);
    // Set only in the pass with an upload id, so the other pass covers both members being absent.
    // The negative time must keep its sign.
    if (uploadId) state.onePass = OnePassStart{5, -7};
    state.done[7] = QStringLiteral("\"seven\"");
    state.done[0] = QStringLiteral("W/\"zero\"");
    const UploadState back = UploadState::decode(state.encode());
    EXPECT_EQ(back.id(), state.id());
    EXPECT_EQ(back.uploadId(), state.uploadId());
    EXPECT_EQ(back.done, state.done);  // same entries in the same order
    EXPECT_EQ(back.onePass, state.onePass);
  }
  // encode() leaves a missing upload id out, but decode() also takes an explicit null for it.
  EXPECT_EQ(UploadState::decode(R"({"v":1,"id":"x","uploadId":null,"done":{}})").uploadId(),
            std::nullopt);
}

TEST(UploadState, DecodeRefusesWithTheNamedError) {
  using Check = std::function<void(const QString&)>;
  // Only the tag's type counts; its value is never looked at.
  auto throws = [](auto tag) -> Check {
    return [](const QString& text) {
      EXPECT_THROW(UploadState::decode(text), decltype(tag)) << text.toStdString();
    };
  };
  auto version = [](const char* shown) -> Check {
    return [shown](const QString& text) {
      try {
        UploadState::decode(text);
        ADD_FAILURE() << "decoded " << text.toStdString();
      } catch (const TransferFormatException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("upload state v") + shown);
        EXPECT_EQ(e.toString(), QStringLiteral("FormatException: upload state v") + shown);
      }
    };
  };
  // Malformed JSON and part keys that are not whole numbers give FormatError; well-formed JSON of
  // the wrong shape, such as [1], gives TypeError. The string "1" is refused as a version although
  // its message reads v1.
  const std::vector<std::pair<QString, Check>> cases = {
      {R"({"v":2,"id":"x","done":{}})", version("2")},
      // Without "v" nothing else is read: the broken members below would be type errors.
      {R"({"id":5,"done":[]})", version("null")},
      {R"({"v":"1","id":"x","done":{}})", version("1")},
      {R"({"v":null,"id":"x","done":{}})", version("null")},
      {R"({"v":1,"id":"x","done":{"x":"e"}})", throws(FormatError("")) },
      {R"({"v":1,"id":"x","done":{"1.5":"e"}})", throws(FormatError(""))},
      {R"({"v":1,"id":"x","done":{"0":5}})", throws(TypeError(""))},
      {R"({"v":1,"id":"x","done":[]})", throws(TypeError(""))},
      {R"({"v":1,"id":"x"})", throws(TypeError(""))},
      {R"({"v":1,"done":{}})", throws(TypeError(""))},
      {R"({"v":1,"id":7,"done":{}})", throws(TypeError(""))},
      {R"({"v":1,"id":"x","uploadId":3,"done":{}})", throws(TypeError(""))},
      {R"({"v":1,"id":"x","done":{},"onePass":true})", throws(TypeError(""))},
      {R"({"v":1,"id":"x","done":{},"onePass":{"created":1}})", throws(TypeError(""))},
      {R"([1])", throws(TypeError(""))},
      {R"({"v":1,)", throws(FormatError(""))},
      {"", throws(FormatError(""))},
  };
  for (const auto& [text, check] : cases) check(text);
}
