// One record of transfers.json.
#include "errors.h"
#include "fuzz_support.h"
#include "transfer_record.h"

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json json = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  std::optional<TransferRecord> record;
  try {
    record = TransferRecord::fromJson(json);
  } catch (const TypeError&) {
  } catch (const FormatError&) {
  }
  if (!record) return 0;

  // A record the app accepted is saved again on the next change and must load again.
  const TransferRecord again = TransferRecord::fromJson(record->toJson());
  if (again.toJson() != record->toJson()) fuzz::fail("a record does not survive save and load");
  return 0;
}
