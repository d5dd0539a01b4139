#pragma once
// One application as the views of one QML test file see it: a Platform with in-memory
// secure storage and a data folder of its own, the providers over it, and the UI context
// with a file picker that the test answers and a network reachability that it sets. QML
// reaches it as `testApp`.

#include "fake_reachability.h"
#include "file_picker.h"
#include "memory_storage.h"
#include "platform.h"
#include "providers.h"
#include "ui_context.h"

#include <QObject>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace kavro::test {

// Answers the next pick with the path set by the test, or as cancelled when none is set.
class StubFilePicker final : public FilePicker {
 public:
  QCoro::Task<std::optional<QString>> pickFile() override {
    ++picks;
    auto answer = std::exchange(next, std::nullopt);
    co_return answer;
  }
  std::optional<QString> next;
  int picks = 0;
};

class TestApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(int picks READ picks)

 public:
  TestApp(const QString& apiBase, QObject* parent = nullptr);
  ~TestApp() override;

  ui::UiContext& context() { return *_context; }

  // A file of size bytes in this app's folder; yields its path.
  Q_INVOKABLE QString writeFile(const QString& name, qint64 size);
  // The path the next file pick answers with; empty: the user cancels.
  Q_INVOKABLE void answerNextPick(const QString& path);
  int picks() const { return _picker->picks; }
  // The text on the system clipboard (Xvfb and offscreen have no clipboard manager, so it
  // is read in the process that put it there).
  Q_INVOKABLE QString clipboardText() const;
  Q_INVOKABLE void setClipboardText(const QString& text) const;
  // Whether the system reports the network reachable (it starts online).
  Q_INVOKABLE void setOnline(bool online) { _network->set(online); }
  // The file of that name in the data folder, or "" when there is none.
  Q_INVOKABLE QString readDataFile(const QString& name) const;
  bool writeDataFile(const QString& name, const QByteArray& content) const;

 private:
  QTemporaryDir _dir;
  std::shared_ptr<MemoryStorage> _storage = std::make_shared<MemoryStorage>();
  std::shared_ptr<StubFilePicker> _picker = std::make_shared<StubFilePicker>();
  std::shared_ptr<FakeReachability> _network = std::make_shared<FakeReachability>();
  std::unique_ptr<Providers> _providers;
  std::unique_ptr<ui::UiContext> _context;
};

}  // namespace kavro::test
