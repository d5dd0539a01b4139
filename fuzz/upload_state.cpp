// The resume state <id>.upload.json, read back from the data folder after a restart.
#include "errors.h"
#include "fuzz_support.h"
#include "resume.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  std::optional<UploadState> state;
  try {
    state = UploadState::decode(text);
  } catch (const TypeError&) {
  } catch (const FormatError&) {
  } catch (const TransferFormatException&) {
  }
  if (!state) return 0;

  // What was accepted is written back and must read the same.
  const UploadState again = UploadState::decode(state->encode());
  if (again.id() != state->id() || again.uploadId() != state->uploadId() ||
      again.done != state->done)
    fuzz::fail("an upload state does not survive encode and decode");
  return 0;
}
