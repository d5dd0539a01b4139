// The retry of each kind of request, and which answers are worth another try.

#include "retry.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kavro;
using namespace std::chrono_literals;

namespace {

// The pauses before the second, third … try; asked: the wait the other end named.
std::vector<std::chrono::milliseconds> pauses(const RetryPolicy& policy,
                                              std::chrono::milliseconds asked = 0ms) {
  std::vector<std::chrono::milliseconds> all;
  for (int next = 2; next <= policy.tries; ++next) all.push_back(policy.pauseBefore(next, asked));
  return all;
}

}  // namespace

// Each kind of request has a policy of its own, so that changing one leaves the others as
// they are; a wait the other end names replaces a shorter pause, never a longer one.
TEST(RetryPolicy, EachKindOfRequestTriesAndPausesAsItsPolicySays) {
  using Pauses = std::vector<std::chrono::milliseconds>;
  struct Case {
    const char* kind;
    RetryPolicy policy;
    Pauses own, asked75ms;
  } const cases[] = {
      {"part upload", kPartUploadRetry, {50ms, 100ms, 200ms}, {75ms, 100ms, 200ms}},
      {"part download", kPartDownloadRetry, {50ms, 100ms, 200ms}, {75ms, 100ms, 200ms}},
      {"description", kDescriptionRetry, {50ms, 100ms, 200ms}, {75ms, 100ms, 200ms}},
      {"API call", kApiCallRetry, {0ms, 0ms}, {75ms, 75ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(pauses(c.policy), c.own);
    EXPECT_EQ(pauses(c.policy, 75ms), c.asked75ms);
  }
}

TEST(RetryRule, OnlyAProxyThatLostTheServiceFailsAPartUrlRequestPassingly) {
  // A download's GET is tried again after every refusal but the transfer's being gone.
  struct Case {
    int status;
    bool partUrlRetried, downloadFinal;
  } const cases[] = {
      {400, false, false}, {401, false, false}, {403, false, false}, {404, false, true},
      {409, false, true},  {410, false, true},  {429, false, false}, {500, false, false},
      {502, true, false},  {503, true, false},  {504, true, false},  {505, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(proxyLostTheService(c.status), c.partUrlRetried);
    EXPECT_EQ(downloadAnswerIsFinal(c.status), c.downloadFinal);
  }
}

// Only a busy answer's short wait is waited for; a long one is the service saying it is
// down, which the user hears at once.
TEST(RetryRule, AShortRetryAfterOfABusyAnswerIsTheWait) {
  struct Case {
    int status;
    QByteArray header;
    std::optional<std::chrono::milliseconds> wait;
  } const cases[] = {
      {503, "1", 1000ms},     {429, " 10 ", 10'000ms}, {429, "0", 100ms},  // never a busy loop
      {503, "11", {}},        {503, "-1", {}},         {503, "1.5", {}},
      {503, "", {}},          {503, "Wed, 21 Oct 2026 07:28:00 GMT", {}},
      {500, "1", {}},         {502, "1", {}},          {200, "1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.header.toStdString());
    EXPECT_EQ(shortRetryAfter(c.status, c.header), c.wait);
  }
}
