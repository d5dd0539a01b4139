// Answers of the account panel as PanelClient reads them: status, Content-Type and body
// (_answer), then the session a login answer carries (_session).
#include "errors.h"
#include "fuzz_support.h"
#include "panel_client.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace kavro;

namespace {

const char* const kContentTypes[] = {"application/json", "application/json; charset=utf-8",
                                     "application/json; charset=\"windows-1252\"",
                                     "text/html; charset=utf-16", "text/plain", ""};

PanelClient& client() {
  // Runs on each call, ahead of the client's construction on the first one. The client is then
  // kept for the whole process, so whatever state it holds carries over from one input to the
  // next.
  fuzz::qtApp();
  static PanelClient panel(QUrl(QStringLiteral("https://panel.example")), QStringLiteral("0.1.0"));
  return panel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int status = in.ConsumeBool() ? 200 : in.ConsumeIntegralInRange(100, 599);
  const QByteArray contentType =
      in.ConsumeBool() ? QByteArray(in.PickValueInArray(kContentTypes))
                       : QByteArray::fromStdString(in.ConsumeRandomLengthString(64));
  const QString email = QString::fromStdString(in.ConsumeRandomLengthString(32)).trimmed();
  const std::string rest = in.ConsumeRemainingBytesAsString();

  try {
    const Json answer = client()._answer(status, contentType, QByteArray::fromStdString(rest));
    // Reached only when _answer returned, so for 400 and above it must have thrown instead.
    if (status >= 400) fuzz::fail("an error status was taken as an answer");
    const PanelSession session = PanelClient::_session(answer, email);
    if (session.accessToken.isEmpty()) fuzz::fail("a session without a token");
  } catch (const PanelException& e) {
    // Unlike a wrong result above, this exception is acceptable at any status, 200 included; the
    // only demand is that it has a message to show.
    if (e.message().isEmpty()) fuzz::fail("a panel failure without a sentence");
  } catch (const TypeError&) {
  }
  return 0;
}
