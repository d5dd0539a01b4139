#pragma once
// Ending the program without losing an upload. Closing the window (its close button,
// Ctrl-Q, the window manager) while a transfer is preparing or uploading asks first;
// choosing to quit, a termination signal and the end of the desktop session pause every
// transfer and wait until the list and the resume states are on disk.
//
//   close ─ nothing active ─────────────▶ the window closes as always
//         └ active ─▶ asking ─ keepSending ─▶ runs on
//                             └ quit ─────┐
//   quitWithoutAsking (SIGTERM) ──────────┴─▶ leaving ─▶ pauseAll ─▶ finished
//   saveForSessionEnd (logout) ─▶ pauseAll; the session then ends the program
//
// The host hides the window on leaving() and ends the event loop with status 0 on
// finished(); the view draws the question while `asking` holds.

#include "transfers_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <chrono>

class QQmlEngine;
class QJSEngine;

namespace kavro {
class TransfersNotifier;
}

namespace kavro::ui {

// Whether closing the window must ask first: some transfer is preparing or uploading.
bool quitNeedsAsking(const QList<TransferRecord>& records);

class QuitGuard : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(bool asking READ asking NOTIFY askingChanged)
  Q_PROPERTY(QString question READ question CONSTANT)
  Q_PROPERTY(QString keepLabel READ keepLabel CONSTANT)
  Q_PROPERTY(QString quitLabel READ quitLabel CONSTANT)

 public:
  // How long parts in flight may take to finish once the program is to end: a stalled
  // network must not keep it running, and a part given up is only sent again on resume.
  static constexpr std::chrono::milliseconds kPauseLimit{5000};

  explicit QuitGuard(TransfersNotifier& transfers,
                     std::chrono::milliseconds pauseLimit = kPauseLimit, QObject* parent = nullptr);
  // The guard of the engine's UiContext (the one the host watches the window with).
  static QuitGuard* create(QQmlEngine* qml, QJSEngine*);

  // Holds back the close requests of window while a transfer is active, and asks.
  void watch(QObject* window);

  bool asking() const { return _asking; }
  static QString question() {
    return QStringLiteral("A file is still being sent. Quit and continue later?");
  }
  static QString keepLabel() { return QStringLiteral("Keep sending"); }
  static QString quitLabel() { return QStringLiteral("Quit"); }

  // The answers to the question.
  Q_INVOKABLE void keepSending();
  Q_INVOKABLE void quit();
  // Ends the program as quit() does, without a question (a termination signal).
  void quitWithoutAsking();
  // The desktop session is ending: pauses and saves every transfer without asking; the
  // session ends the program afterwards (or it runs on, paused, if the logout is called off).
  void saveForSessionEnd();

 signals:
  void askingChanged();
  // The program is ending: the window should go now, before the transfers have paused.
  void leaving();
  // Every transfer is paused and saved: the program may end with status 0.
  void finished();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _setAsking(bool asking);
  QCoro::Task<void> _leave();
  QCoro::Task<void> _pause();

  QPointer<TransfersNotifier> _transfers;
  std::chrono::milliseconds _pauseLimit;
  QPointer<QObject> _window;
  bool _asking = false;
  bool _leaving = false;
};

}  // namespace kavro::ui
