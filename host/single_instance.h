#pragma once
// One desktop application per user: the first `kavroferrow` listens on a local socket in
// the user's runtime directory; a later one connects, hands over the file it was given
// (or nothing) and ends, and the first brings its window to the front.

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace kavro::host {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // The socket of this user's application.
  static QString socketPath();

  explicit SingleInstance(QString socketPath = SingleInstance::socketPath(),
                          QObject* parent = nullptr);

  // True when another instance runs and took the request (file may be empty); this
  // process should then end.
  bool handOverToRunning(const QString& file);
  // Starts answering later instances. Throws std::runtime_error when the socket cannot
  // be made.
  void listen();

 signals:
  // A later instance started: come to the front, and send file when it is not empty.
  void activated(const QString& file);

 private:
  void _accept();
  QString _path;
  QLocalServer _server;
};

}  // namespace kavro::host
