// Presigned part URLs as the object storage checks them before it takes a part's body:
// transfer id and part number from the path, "expires" and "sig" from the query and the
// Content-Length header, all chosen by whoever holds (or forges) the URL.
#include "fuzz_support.h"
#include "request_checks.h"
#include "server_context.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <filesystem>

using namespace kavro;
using namespace kavro::server;

namespace {

constexpr int64_t kNow = 1'700'000'000;
const std::string kId = "AAAAAAAAAAAAAAAAAAAAAA";  // 16 zero bytes
const std::string kIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

ServerContext& context() {
  static ServerContext* ctx = [] {
    char folder[] = "/tmp/kavro-fuzz-part-url-XXXXXX";
    if (!mkdtemp(folder)) fuzz::fail("cannot make a data folder");
    ServerOptions options;
    options.dataDir = folder;
    options.clock = [] { return kNow; };
    auto* c = new ServerContext(options, std::string(32, 's'));
    Transfer t;
    t.id = kId;
    t.uploadId = "upload";
    t.owner = "device:fuzz";
    t.plan = "free";
    t.created = kNow;
    t.expiresAt = kNow + 86400;
    t.chunkSize = kChunkSize;
    t.chunkCount = 3;
    t.cipherSize = 2 * (kChunkSize + 16) + 1000 + 16;  // two whole parts and 1000 bytes
    t.manifest = {{"v", 1}, {"id", kId}, {"chunkSize", t.chunkSize}, {"chunkCount", t.chunkCount},
                  {"cipherSize", t.cipherSize}, {"meta", "AAAAAAAAAAAAAAAAAAAAAAAA"}};
    if (c->storage.create(t) != TransferStorage::Created::created) fuzz::fail("cannot store the transfer");
    return c;
  }();
  return *ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServerContext& ctx = context();
  FuzzedDataProvider in(data, size);

  // The route only matches [A-Za-z0-9_-]{22} and 1 to 9 digits.
  std::string id = kId;
  if (in.ConsumeBool())
    for (char& c : id) c = kIdAlphabet[in.ConsumeIntegralInRange<size_t>(0, kIdAlphabet.size() - 1)];
  std::string digits = std::to_string(in.ConsumeIntegralInRange<int64_t>(0, 999999999));
  if (in.ConsumeBool()) digits.insert(0, in.ConsumeIntegralInRange<size_t>(0, 9 - digits.size()), '0');

  httplib::Request req;
  const std::string expires = in.ConsumeBool()
                                  ? std::to_string(kNow + in.ConsumeIntegralInRange<int64_t>(-2000, 2000))
                                  : in.ConsumeRandomLengthString(24);
  if (in.ConsumeBool()) req.params.emplace("expires", expires);
  const bool signedRight = in.ConsumeBool();
  if (!signedRight) req.params.emplace("sig", in.ConsumeRandomLengthString(80));
  if (in.ConsumeBool()) {
    req.headers.emplace("Content-Length",
                        in.ConsumeBool() ? std::to_string(in.ConsumeIntegralInRange<int64_t>(0, kMaxPartBody + 2))
                                         : in.ConsumeRandomLengthString(24));
  }
  if (signedRight) {
    // The holder of a real URL: the signature fits whatever id, part and expiry it names.
    req.params.emplace("sig", ctx.signer.sign("PUT", id, std::atoi(digits.c_str()),
                                              std::strtoll(req.get_param_value("expires").c_str(), nullptr, 10)));
  }

  const auto refusal = checkPut(ctx, id, digits, req);
  if (refusal) {
    if (refusal->status < 400 || refusal->message.empty()) fuzz::fail("a refusal that is not an error");
    return 0;
  }
  // Let through: a real signature over exactly this request, in time, for a part that
  // exists, with the length that part has.
  const int64_t n = std::stoll(digits);
  const int64_t until = std::stoll(req.get_param_value("expires"));
  if (!ctx.signer.verify("PUT", id, int(n), until, req.get_param_value("sig")))
    fuzz::fail("accepted a forged signature");
  if (until <= kNow) fuzz::fail("accepted an expired URL");
  auto found = ctx.storage.find(id);
  if (!found.transfer || n < 1 || n > found.transfer->chunkCount) fuzz::fail("accepted a part that does not exist");
  if (std::stoll(req.get_header_value("Content-Length")) != found.transfer->partSize(n))
    fuzz::fail("accepted a part of the wrong length");
  return 0;
}
