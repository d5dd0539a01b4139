#pragma once
// SIGTERM as a Qt signal on the event loop. Nothing of Qt may run inside a signal handler,
// so the handler only writes a byte to one end of a socket pair; a QSocketNotifier on the
// other end reads it on the event loop and emits received(). One per process.

#include <QObject>

class QSocketNotifier;

namespace kavro::host {

class TerminationSignal : public QObject {
  Q_OBJECT

 public:
  // std::runtime_error when the socket pair or the handler cannot be set up.
  explicit TerminationSignal(QObject* parent = nullptr);
  // Gives SIGTERM its default action back.
  ~TerminationSignal() override;

 signals:
  void received();

 private:
  void _read();

  QSocketNotifier* _notifier = nullptr;
};

}  // namespace kavro::host
