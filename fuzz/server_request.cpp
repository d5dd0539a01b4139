// The JSON bodies the reference service accepts from anyone: create-transfer (manifest
// validation), part URLs, complete and panel login, through the same checks the routes
// call. What a check lets through must be what the route then relies on.
#include "codec.h"
#include "fuzz_support.h"
#include "http_util.h"
#include "request_checks.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace kavro;
using namespace kavro::server;

namespace {

// Goes through the checks in sequence and stops quietly at a refusal. The get calls after that are
// deliberately unguarded: a member of the wrong type that got past manifestProblem throws out of
// here and ends the run.
void create(const std::string& text) {
  httplib::Request req;
  httplib::Response res;
  req.body = text;
  const auto body = jsonBody(req, res);
  if (!body) {
    if (res.status != 400 && res.status != 413) fuzz::fail("a refused body without 400 or 413");
    return;
  }
  if (!manifestProblem(*body).empty()) return;
  const auto& m = (*body)["manifest"];
  const int64_t count = m["chunkCount"].get<int64_t>(), cipherSize = m["cipherSize"].get<int64_t>();
  if (m["chunkSize"].get<int64_t>() != 8388608) fuzz::fail("accepted another part size");
  if (count < 1 || count > 131072) fuzz::fail("accepted a part count out of range");
  // Each sealed part is 16 bytes longer than its plain text. A file of 8388609 bytes needs 2 parts
  // and a cipherSize of 8388641; taking off 32 and rounding up gives 2 again. An empty file still
  // has one part, hence cipherSize 16 with count 1.
  const int64_t plain = cipherSize - 16 * count;
  if (plain < 0 || (plain == 0 ? 1 : (plain + 8388607) / 8388608) != count)
    fuzz::fail("accepted a size that does not fit the part count");
  if (!isTransferId(m["id"].get<std::string>())) fuzz::fail("accepted a bad transfer id");
  const auto meta = fromB64u(m["meta"].get<std::string>());
  if (!meta || meta->size() <= 16) fuzz::fail("accepted a meta that is not sealed");
  const std::string deviceId = (*body)["deviceId"].get<std::string>();
  if (deviceId.empty() || deviceId.size() > 128) fuzz::fail("accepted a device id of the wrong length");
}

void partRange(const std::string& text, int64_t chunkCount) {
  // With the last argument false, bad JSON gives a discarded value instead of an exception.
  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return;
  int64_t from = 0, to = 0;
  if (auto refusal = partRangeProblem(body, chunkCount, from, to)) {
    if (refusal->status != 400 || refusal->message.empty()) fuzz::fail("a range refusal without 400");
    return;
  }
  // Both ends are included, so 1 to 1000 passes with a difference of 999, while 1 to 1001 fails.
  if (from < 1 || to < from || to > chunkCount || to - from >= 1000) fuzz::fail("accepted a bad range");
}

void complete(const std::string& text, int64_t chunkCount) {
  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return;
  std::map<int64_t, std::string> etags;
  if (completeParts(body, chunkCount, etags)) return;
  for (const auto& [n, etag] : etags)
    if (n < 1 || n > chunkCount) fuzz::fail("accepted a part number out of range");
  // The map holds one entry per part number, so parts 1, 2, 2 would leave two ETags for three
  // entries. completeParts therefore has to refuse repeats, not merge them.
  if (etags.size() != body["parts"].size()) fuzz::fail("an ETag went missing");
}

void login(const std::string& text) {
  const auto fields = loginFields(text);
  if (fields && (fields->email.empty() || fields->deviceId.empty())) fuzz::fail("accepted an empty field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int which = in.ConsumeIntegralInRange(0, 3);
  // Drawn even for the cases that ignore it, so the text is cut from the input the same way
  // whichever check runs.
  const int64_t chunkCount = in.ConsumeIntegralInRange<int64_t>(1, 131072);
  const std::string text = in.ConsumeRemainingBytesAsString();
  switch (which) {
    case 0: create(text); break;
    case 1: partRange(text, chunkCount); break;
    case 2: complete(text, chunkCount); break;
    default: login(text); break;
  }
  return 0;
}
