// The update feed, downloaded from the update server: any bytes give items or a
// FormatError; the version order of the items is a consistent order.
#include "appcast.h"
#include "errors.h"
#include "fuzz_support.h"

using namespace kavro;

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<AppcastItem> items;
  try {
    items = parseAppcast(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
  } catch (const FormatError&) {
    return 0;
  }
  for (const AppcastItem& item : items) {
    if (item.version.isEmpty()) fuzz::fail("an item without a version");
    item.displayVersion();
    item.whereToGet();
  }
  const auto newest = newestItem(items);
  if (items.empty() != !newest) fuzz::fail("newestItem of a non-empty feed is absent");
  for (const AppcastItem& a : items) {
    if (compareVersions(a.version, a.version) != 0) fuzz::fail("a version differs from itself");
    if (newest && compareVersions(newest->version, a.version) < 0)
      fuzz::fail("an item is newer than the newest");
    for (const AppcastItem& b : items)
      if (sign(compareVersions(a.version, b.version)) != -sign(compareVersions(b.version, a.version)))
        fuzz::fail("compareVersions is not antisymmetric");
  }
  return 0;
}
