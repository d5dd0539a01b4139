/*
 * Fixes the text each exception type gives through toString and errorText, and checks that a
 * cancelled token stays cancelled. errorText takes an exception pointer, uses the toString form
 * for the project's own types and the plain what() text for a standard exception.
 */
#include "errors.h"

#include <gtest/gtest.h>

using namespace kavro;

TEST(Errors, TextForms) {
  // An empty message leaves the colon and the space in place.
  EXPECT_EQ(ApiException(413, "too_large", "").toString(), QStringLiteral("ApiException(413 too_large: )"));
  EXPECT_EQ(ApiException(404, "not_found", "no such transfer").toString(),
            QStringLiteral("ApiException(404 not_found: no such transfer)"));
  EXPECT_EQ(StoreException("part 3 was refused").toString(),
            QStringLiteral("StoreException: part 3 was refused"));
  // The cause's message is appended in parentheses. The same pointer is used again with errorText
  // below.
  const auto cause = std::make_exception_ptr(NetworkError(NetworkError::Kind::Timeout, "timed out"));
  EXPECT_EQ(StoreException("part 3 failed", cause).toString(),
            QStringLiteral("StoreException: part 3 failed (timed out)"));
  EXPECT_EQ(TransferFormatException("upload state v2").toString(),
            QStringLiteral("FormatException: upload state v2"));
  EXPECT_EQ(CancelledException().toString(), QStringLiteral("CancelledException"));
  // The text reaches the user through errorText, for our types and for the platform's.
  EXPECT_EQ(errorText(std::make_exception_ptr(ApiException(500, "error", "boom"))),
            QStringLiteral("ApiException(500 error: boom)"));
  EXPECT_EQ(errorText(std::make_exception_ptr(StoreException("part 1 x", cause))),
            QStringLiteral("StoreException: part 1 x (timed out)"));
  EXPECT_EQ(errorText(std::make_exception_ptr(std::invalid_argument("key must be 32 bytes"))),
            QStringLiteral("key must be 32 bytes"));
}

TEST(CancelToken, CancelIsOneWayAndIdempotent) {
  CancelToken t;
  EXPECT_FALSE(t.isCancelled());
  t.cancel();
  // A second cancel must be harmless and must not switch the token back.
  EXPECT_NO_THROW(t.cancel());
  EXPECT_TRUE(t.isCancelled());
}
