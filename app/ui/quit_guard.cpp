#include "quit_guard.h"

#include "transfer_rows.h"
#include "transfers_notifier.h"
#include "ui_context.h"

#include <QEvent>
#include <QQmlEngine>

#include <algorithm>

namespace kavro::ui {

bool quitNeedsAsking(const QList<TransferRecord>& records) {
  return std::any_of(records.begin(), records.end(), isInProgress);
}

QuitGuard::QuitGuard(TransfersNotifier& transfers, std::chrono::milliseconds pauseLimit,
                     QObject* parent)
    : QObject(parent), _transfers(&transfers), _pauseLimit(pauseLimit) {}

QuitGuard* QuitGuard::create(QQmlEngine* qml, QJSEngine*) {
  QuitGuard* guard = &UiContext::of(qml).quitGuard();
  // The context owns it; QML must not delete it with the engine.
  QJSEngine::setObjectOwnership(guard, QJSEngine::CppOwnership);
  return guard;
}

void QuitGuard::watch(QObject* window) {
  if (_window) _window->removeEventFilter(this);
  _window = window;
  if (window) window->installEventFilter(this);
}

bool QuitGuard::eventFilter(QObject* watched, QEvent* event) {
  if (watched != _window || event->type() != QEvent::Close) return false;
  // Once leaving, the program ends when the transfers are saved, not when the window goes.
  if (_leaving) {
    event->ignore();
    return true;
  }
  const auto& state = _transfers ? _transfers->value().value() : std::nullopt;
  if (!state || !quitNeedsAsking(state->records)) return false;
  event->ignore();
  _setAsking(true);
  return true;
}

void QuitGuard::keepSending() { _setAsking(false); }

void QuitGuard::quit() { _leave(); }

void QuitGuard::quitWithoutAsking() { _leave(); }

void QuitGuard::saveForSessionEnd() {
  if (!_leaving) _pause();
}

void QuitGuard::_setAsking(bool asking) {
  if (asking == _asking) return;
  _asking = asking;
  emit askingChanged();
}

QCoro::Task<void> QuitGuard::_leave() {
  if (_leaving) co_return;
  _leaving = true;
  const QPointer<QuitGuard> self(this);
  _setAsking(false);
  emit leaving();
  co_await _pause();
  if (self) emit finished();
}

QCoro::Task<void> QuitGuard::_pause() {
  const QPointer<TransfersNotifier> transfers = _transfers;
  if (!transfers) co_return;
  const std::chrono::milliseconds limit = _pauseLimit;
  try {
    co_await transfers->pauseAll(limit);
  } catch (...) {
    // A list that cannot be saved now still loads as paused at the next start: the
    // program must end all the same.
  }
}

}  // namespace kavro::ui
