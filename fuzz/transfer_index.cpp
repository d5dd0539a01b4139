// The index transfers.json as TransferStore::load reads it from the data folder: any bytes
// give a list or an empty list with the file put aside, never a crash.
#include "engine.h"
#include "fuzz_support.h"
#include "transfer_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace kavro;

namespace {

struct Folder {
  Folder() {
    fuzz::qtApp();
    store = std::make_unique<TransferStore>(
        std::make_shared<Engine>(nullptr, nullptr, dir.path(), QStringLiteral("fuzz"), nullptr));
  }
  QTemporaryDir dir;
  std::unique_ptr<TransferStore> store;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  const QString index = folder.store->_index();
  {
    QFile file(index);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) fuzz::fail("cannot write the index");
    file.write(reinterpret_cast<const char*>(data), qint64(size));
  }
  const QList<TransferRecord> records = wait(folder.store->load());

  // Either the file was read as it is, or it was put aside and the list is empty.
  const bool kept = QFile::exists(index);
  if (!kept && !records.isEmpty()) fuzz::fail("an index put aside still gave records");
  if (kept && !records.isEmpty()) {
    // What loaded is saved again on the next change and must load the same.
    wait(folder.store->save(records));
    const QList<TransferRecord> again = wait(folder.store->load());
    if (again.size() != records.size()) fuzz::fail("a saved index loads differently");
    for (qsizetype i = 0; i < again.size(); ++i)
      if (again[i].toJson() != records[i].toJson()) fuzz::fail("a saved index loads differently");
  }
  for (const QString& name : QDir(folder.dir.path()).entryList(QDir::Files))
    QFile::remove(folder.dir.filePath(name));
  return 0;
}
