/*
 * Carries SIGTERM to the event loop through a socket pair shared by the whole process. The
 * constructor installs the handler last, once the pair and its notifier exist; the destructor
 * takes the handler away first.
 */
#include "termination_signal.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace kavro::host {

namespace {

// [0] written by the handler, [1] read on the event loop.
int pair[2] = {-1, -1};

void onSignal(int) {
  // write() may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char byte = 1;
  // A full socket buffer already holds a wake-up; nothing more to do.
  [[maybe_unused]] const ssize_t written = ::write(pair[0], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignal::TerminationSignal(QObject* parent) : QObject(parent) {
  // Non-blocking, so a full buffer cannot hang the handler and the loop in _read() ends once the
  // socket is empty.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error(std::string("Could not prepare for SIGTERM: ") + std::strerror(errno));
  _notifier = new QSocketNotifier(pair[1], QSocketNotifier::Read, this);
  connect(_notifier, &QSocketNotifier::activated, this, &TerminationSignal::_read);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(pair[0]);
    ::close(pair[1]);
    throw std::runtime_error("Could not handle SIGTERM: " + reason);
  }
}

TerminationSignal::~TerminationSignal() {
  std::signal(SIGTERM, SIG_DFL);
  // Deleted by hand, since as a child object it would go only after its descriptor is closed.
  delete _notifier;
  ::close(pair[0]);
  ::close(pair[1]);
  pair[0] = pair[1] = -1;
}

void TerminationSignal::_read() {
  char bytes[16];
  // Drains everything: three signals before the loop runs give one received().
  while (::read(pair[1], bytes, sizeof bytes) > 0) {
  }
  emit received();
}

}  // namespace kavro::host
