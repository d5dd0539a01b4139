#pragma once
// The user's preferences while the program runs: read from the data folder once the engine
// has started (the defaults until then), changed at once in memory, and written behind.
// Writes are serialised: one at a time, and the last change is the one the file keeps.

#include "preferences.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>

namespace kavro {

class Engine;

class PreferencesNotifier : public QObject {
  Q_OBJECT

 public:
  explicit PreferencesNotifier(QFuture<std::shared_ptr<Engine>> engine, QObject* parent = nullptr);
  ~PreferencesNotifier() override;

  const Preferences& value() const { return _value; }
  // Resolves once the file has been read (or the engine failed to start).
  QCoro::Task<void> ready();

  void setResumeWhenOnline(bool on);
  // Why the last write failed, or empty once one has succeeded. The change still holds
  // until the program ends.
  const QString& saveError() const { return _saveError; }

 signals:
  void changed();

 private:
  QCoro::Task<void> _load(QFuture<std::shared_ptr<Engine>> engine);
  void _change(Preferences next);
  QCoro::Task<void> _save();

  Preferences _value;
  QFuture<void> _loaded;
  QString _path;         // empty until the engine has started
  bool _changed = false;  // by the user, before or after the file was read
  bool _saving = false;
  bool _dirty = false;
  QString _saveError;
};

}  // namespace kavro
