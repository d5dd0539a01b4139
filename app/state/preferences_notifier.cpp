/*
 * Keeps the preferences in _value, which changes at once, while _load and _save move them from and
 * to the file through offLoop. _path links the two: while it is empty a change stays in memory
 * with _changed set, and _load has it written once the path is known. Later changes go straight to
 * _save.
 */
#include "preferences_notifier.h"

#include "engine.h"
#include "off_loop.h"

#include <QPointer>
#include <QPromise>
#include <qcoro/qcorofuture.h>

#include <exception>

namespace kavro {

PreferencesNotifier::PreferencesNotifier(QFuture<std::shared_ptr<Engine>> engine, QObject* parent)
    : QObject(parent) {
  _load(std::move(engine));
}

PreferencesNotifier::~PreferencesNotifier() = default;

QCoro::Task<void> PreferencesNotifier::ready() { co_await _loaded; }

QCoro::Task<void> PreferencesNotifier::_load(QFuture<std::shared_ptr<Engine>> engine) {
  const QPointer<PreferencesNotifier> self(this);
  QPromise<void> loaded;
  _loaded = loaded.future();
  loaded.start();
  try {
    const std::shared_ptr<Engine> started = co_await engine;
    const QString path = started->file(kPreferencesFile);
    const LoadedPreferences read = co_await offLoop(readPreferences, path);
    if (self) {
      if (!read.warning.isEmpty()) qWarning("kavroferrow: %s", qPrintable(read.warning));
      _path = path;
      // A choice made while the file was read is newer than the file.
      if (_changed) {
        _save();
      } else if (read.values != _value) {
        _value = read.values;
        emit changed();
      }
    }
  } catch (...) {
    // Without an engine there is no data folder: the defaults hold, and the screens say
    // why the program could not start.
  }
  loaded.finish();
}

void PreferencesNotifier::setResumeWhenOnline(bool on) {
  Preferences next = _value;
  next.resumeWhenOnline = on;
  _change(next);
}

void PreferencesNotifier::_change(Preferences next) {
  // Choosing the value already held emits nothing, writes nothing and does not mark _changed.
  if (next == _value) return;
  _value = next;
  _changed = true;
  emit changed();
  if (!_path.isEmpty()) _save();
}

QCoro::Task<void> PreferencesNotifier::_save() {
  _dirty = true;
  // The running loop sees _dirty and writes again. Three changes during one write thus cost one
  // more write, with the last values.
  if (_saving) co_return;
  const QPointer<PreferencesNotifier> self(this);
  _saving = true;
  while (self && _dirty) {
    _dirty = false;
    // Copied because the members can change, or the object go, during the write.
    const QString path = _path;
    const Preferences value = _value;
    QString error;
    try {
      co_await offLoop(writePreferences, path, value);
    } catch (const std::exception& e) {
      error = QString::fromStdString(e.what());
    }
    if (!self) co_return;
    // A repeated failure with the same text is logged and announced once; a success after it
    // clears the text and emits changed.
    if (error != _saveError) {
      _saveError = error;
      if (!error.isEmpty()) qWarning("kavroferrow: %s", qPrintable(error));
      emit changed();
    }
  }
  _saving = false;
}

}  // namespace kavro
