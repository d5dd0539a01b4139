// Answers of the transfer service as ApiClient reads them: status, Content-Type and body
// (_json), then the members each operation takes out of the object.
#include "api_client.h"
#include "errors.h"
#include "fuzz_support.h"
#include "json_read.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace kavro;

namespace {

const char* const kContentTypes[] = {
    "application/json", "application/json; charset=utf-8", "application/json; charset=us-ascii",
    "text/plain; charset=iso-8859-1", "text/html", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // About half the inputs get 200 or 201, so that many bodies reach the readers below; the others
  // range over 100 to 599.
  const int status = in.ConsumeBool() ? 200 + in.ConsumeIntegralInRange(0, 1) : in.ConsumeIntegralInRange(100, 599);
  const int reader = in.ConsumeIntegralInRange(0, 4);
  const QByteArray contentType =
      in.ConsumeBool() ? QByteArray(in.PickValueInArray(kContentTypes))
                       : QByteArray::fromStdString(in.ConsumeRandomLengthString(64));
  // Has to come last: the numbers above are taken from the end of the input and the strings from
  // its front, and the body is what remains between them. Reordering the draws changes what saved
  // inputs mean.
  const std::string rest = in.ConsumeRemainingBytesAsString();
  const QByteArray body = QByteArray::fromStdString(rest);

  try {
    const Json answer = ApiClient::_json(status, contentType, body);
    if (!answer.is_object()) fuzz::fail("_json gave something other than an object");
    switch (reader) {
      case 0: {
        const CreatedTransfer created =
            ApiClient::_created(answer, QStringLiteral("AAECAwQFBgcICQoLDA0ODw"));
        if (!created.expiresAt.isValid()) fuzz::fail("an invalid expiry was accepted");
        break;
      }
      case 1:
        ApiClient::_plan(answer);
        break;
      case 2:  // partUrls
        ApiClient::_parts(json::array(answer, "parts", QStringLiteral("part-URL answer")));
        break;
      case 3:  // complete
        json::string(answer, "link", QStringLiteral("complete answer"));
        break;
      default:  // the answer the way an error report would show it
        // The text is dropped; what counts is that serialising an accepted answer does not crash
        // or throw anything unexpected.
        answer.dump();
        break;
    }
  } catch (const ApiException& e) {
    // ApiException is reserved for error statuses. Below 400 a malformed body may only end in the
    // TypeError or FormatError ignored below; an exception of another type escapes and ends the
    // run.
    if (status < 400) fuzz::fail("a successful status became an ApiException");
  } catch (const TypeError&) {
  } catch (const FormatError&) {
  }
  return 0;
}
