#include "headless_keyring.h"

#include "commands.h"
#include "terminal.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kavro::cli {
namespace {

constexpr auto kSecrets = "org.freedesktop.secrets";
constexpr auto kInside = "KAVRO_HEADLESS_KEYRING";

// Runs inside `dbus-run-session`, with the passphrase on fd 7 and the real standard error
// and output on fds 8 and 9 (fds 1 and 2 are the daemons' log, so the bus and keyring
// chatter never reach the user, and standard output carries only ferrow's results). Its
// own pid, which becomes ferrow's, goes out on fd 5, so the ferrow that started it can pass
// signals on; fd 6 stays open in ferrow, which stops when it reads its end. (The shell
// takes single-digit descriptors only.)
// The login collection appears on the bus a moment after gnome-keyring-daemon returns, and
// a keyring opened with the wrong passphrase stays locked: ferrow starts only once the
// collection answers, unlocked.
constexpr auto kScript = R"sh(
dir=$KAVRO_KEYRING_DIR
say() { printf 'ferrow: %s\n' "$1" >&8; }
env=$(XDG_DATA_HOME="$dir" gnome-keyring-daemon --unlock --components=secrets <&7 5>&- 6<&-) ||
  { say "the keyring service (gnome-keyring-daemon) did not start; see $dir/daemon.log."; exit 1; }
exec 7<&-
eval "$env"
export GNOME_KEYRING_CONTROL
state=starting locked_answers=0
# Up to 20 s: a loaded machine starts the daemon slowly; an open keyring ends the wait at once.
for _ in $(seq 400); do
  # Asked without naming the service first: a message to an unowned name would make the
  # bus start a second, unconfigured daemon.
  if dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
       /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
       string:org.freedesktop.secrets 2>/dev/null | grep -q true; then
    case $(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets \
             /org/freedesktop/secrets/collection/login org.freedesktop.DBus.Properties.Get \
             string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null) in
      *false*) state=open; break ;;
      # Still locked a moment after it appeared: the passphrase did not open it.
      *true*) locked_answers=$((locked_answers + 1))
              [ "$locked_answers" -ge 5 ] && { state=locked; break; } ;;
    esac
  fi
  sleep 0.05
done
case $state in
  open) ;;
  locked) say "that passphrase does not open the keyring in $dir/keyrings."; exit 1 ;;
  *) say "the keyring service did not become ready; see $dir/daemon.log."; exit 1 ;;
esac
# The keyring daemon outlives its bus: ferrow ends it when it ends.
reply=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null)
export KAVRO_KEYRING_DAEMON=${reply##* }
export KAVRO_HEADLESS_KEYRING=1
echo $$ >&5
exec "$@" >&9 2>&8 8>&- 9>&- 5>&-
)sh";

// Where signals to this process go: the ferrow inside once its pid is known, until then
// the whole session's group (which then ends before anything started).
volatile sig_atomic_t sessionGroup = 0;
volatile sig_atomic_t innerPid = 0;

void forward(int signal) {
  const int saved = errno;
  if (innerPid > 0)
    ::kill(pid_t(innerPid), signal);
  else if (sessionGroup > 0)
    ::kill(-pid_t(sessionGroup), signal);
  errno = saved;
}

void forwardTo(pid_t group) {
  sessionGroup = group;
  struct sigaction action {};
  action.sa_handler = forward;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void setInner(pid_t pid) { innerPid = pid; }

// Makes group the terminal's foreground; nothing without a terminal.
void giveTerminal(int tty, pid_t group) {
  if (tty < 0) return;
  // Allowed from the background only with SIGTTOU ignored.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTTOU, &ignore, &old);
  ::tcsetpgrp(tty, group);
  ::sigaction(SIGTTOU, &old, nullptr);
}

void say(const QString& text) {
  std::fputs(("ferrow: " + text + u'\n').toLocal8Bit().constData(), stderr);
}

// The passphrase from KAVRO_KEYRING_PASSPHRASE_FILE, the terminal or standard input.
std::optional<QString> passphrase(const QString& dir, bool exists) {
  const QString file = qEnvironmentVariable("KAVRO_KEYRING_PASSPHRASE_FILE");
  if (!file.isEmpty()) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
      say(QStringLiteral("cannot read KAVRO_KEYRING_PASSPHRASE_FILE %1: %2").arg(file, f.errorString()));
      return std::nullopt;
    }
    QString text = QString::fromUtf8(f.readLine());
    while (text.endsWith(u'\n') || text.endsWith(u'\r')) text.chop(1);
    return text;
  }
  if (!isTerminal(STDIN_FILENO)) {
    // Byte by byte, so the rest of standard input stays for the command (login
    // --password-stdin reads the next line).
    QByteArray line;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line += c;
    if (line.endsWith('\r')) line.chop(1);
    return QString::fromUtf8(line);
  }
  if (exists) return readSecretLine(QStringLiteral("Passphrase of the keyring in %1: ").arg(dir));
  std::fprintf(stderr,
               "No keychain service runs here: ferrow keeps its keys in a keyring of its own,\n"
               "%s/keyrings, encrypted with a passphrase you choose now.\n",
               qPrintable(dir));
  const auto first = readSecretLine(QStringLiteral("New passphrase: "));
  if (!first) return std::nullopt;
  const auto again = readSecretLine(QStringLiteral("The same passphrase again: "));
  if (!again || *again != *first) {
    say(QStringLiteral("the two passphrases differ; nothing was changed."));
    return std::nullopt;
  }
  return first;
}

}  // namespace

bool needsKeychain(const QStringList& args) {
  if (args.isEmpty()) return false;
  static const QStringList without = {"--help", "-h", "--version", "-V"};
  if (without.contains(args[0])) return false;
  if (const Command* command = findCommand(args[0]); command && !command->keychain) return false;
  return !args.contains(QStringLiteral("--help")) && !args.contains(QStringLiteral("-h"));
}

bool secretServiceReachable() {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
      !QFileInfo::exists(QStringLiteral("/run/user/%1/bus").arg(::getuid())))
    return false;  // without this, libdbus would try to start a bus through X11
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  const auto* names = bus.interface();
  if (names->isServiceRegistered(QLatin1String(kSecrets))) return true;
  const auto activatable = names->activatableServiceNames();
  return activatable.isValid() && activatable.value().contains(QLatin1String(kSecrets));
}

bool insideHeadlessKeyring() { return !qEnvironmentVariableIsEmpty(kInside); }

QString headlessKeyringDir() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
         QStringLiteral("/KAVROFerrow/keyring");
}

int runWithHeadlessKeyring(const QString& program, const QStringList& args) {
  const QString dir = headlessKeyringDir();
  // A data folder that cannot hold the keyring is said by ferrow itself, which then
  // refuses to start with the reason.
  if (!QDir().mkpath(dir + QStringLiteral("/keyrings"))) return kGoOnWithout;
  ::chmod(QFile::encodeName(QFileInfo(dir).path()).constData(), 0700);
  ::chmod(QFile::encodeName(dir).constData(), 0700);
  const bool exists = QFileInfo::exists(dir + QStringLiteral("/keyrings/login.keyring"));
  const auto secret = passphrase(dir, exists);
  if (!secret || secret->isEmpty()) {
    if (secret) say(QStringLiteral("an empty passphrase would keep the keys unencrypted."));
    say(QStringLiteral("no keyring passphrase given. Type it on a terminal, pipe it as the first "
                       "line, or name a file holding it in KAVRO_KEYRING_PASSPHRASE_FILE."));
    return 1;
  }

  // The passphrase reaches gnome-keyring-daemon through a pipe, never the environment.
  int passFds[2], aliveFds[2], pidFds[2];
  const QByteArray bytes = secret->toUtf8();
  if (::pipe2(passFds, O_CLOEXEC) != 0 || ::pipe2(aliveFds, O_CLOEXEC) != 0 ||
      ::pipe2(pidFds, O_CLOEXEC) != 0 ||
      ::write(passFds[1], bytes.constData(), size_t(bytes.size())) != bytes.size()) {
    say(QStringLiteral("cannot hand the passphrase on: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    return 1;
  }
  ::close(passFds[1]);
  const QByteArray logPath = QFile::encodeName(dir + QStringLiteral("/daemon.log"));
  const int logFd = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) {
    say(QStringLiteral("cannot write %1.").arg(QString::fromLocal8Bit(logPath)));
    return 1;
  }
  ::setenv("KAVRO_KEYRING_DIR", QFile::encodeName(dir).constData(), 1);
  // Out of the way of the numbers the child gives them, so no dup2 there overwrites another.
  const auto high = [](int& fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 20);
    ::close(fd);
    fd = moved;
  };
  for (int* fd : {&passFds[0], &aliveFds[0], &aliveFds[1], &pidFds[0], &pidFds[1]}) high(*fd);
  int log = logFd;
  high(log);

  std::vector<std::string> argv = {"dbus-run-session", "--", "sh", "-c", kScript, "ferrow",
                                   program.toLocal8Bit().toStdString()};
  for (const auto& a : args) argv.push_back(a.toLocal8Bit().toStdString());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  // This process stays, as the one a person or a supervisor sees: it passes INT, TERM and
  // HUP on to the ferrow inside, and when it dies, that ferrow reads the end of fd 6 and
  // stops. The session runs in a process group of its own, which holds the terminal while
  // it runs, so Ctrl-C there reaches the session once, not also through this process.
  sigset_t forwarded, before;
  sigemptyset(&forwarded);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&forwarded, signal);
  ::sigprocmask(SIG_BLOCK, &forwarded, &before);
  int tty = -1;
  for (const int fd : {STDIN_FILENO, STDERR_FILENO, STDOUT_FILENO})
    if (::isatty(fd) && ::tcgetpgrp(fd) == ::getpgrp()) {
      tty = fd;
      break;
    }
  const pid_t child = ::fork();
  if (child < 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    say(QStringLiteral("cannot start the keyring session: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    return 1;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    // Only dup2 and exec from here: async-signal-safe in a child of a threaded process.
    if (::dup2(passFds[0], 7) < 0 || ::dup2(STDERR_FILENO, 8) < 0 || ::dup2(STDOUT_FILENO, 9) < 0 ||
        ::dup2(aliveFds[0], kWrapperFd) < 0 || ::dup2(pidFds[1], 5) < 0 || ::dup2(log, STDERR_FILENO) < 0 ||
        ::dup2(log, STDOUT_FILENO) < 0)
      ::_exit(1);
    ::execvp(pointers[0], pointers.data());
    const int failure = errno;
    ::dup2(8, STDERR_FILENO);
    constexpr char missing[] =
        "ferrow: cannot start dbus-run-session; install the dbus and gnome-keyring packages.\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, missing, sizeof missing - 1);
    ::_exit(failure == ENOENT ? 127 : 126);
  }
  ::setpgid(child, child);  // also here: whichever runs first, the group exists before use
  giveTerminal(tty, child);
  ::close(passFds[0]);
  ::close(aliveFds[0]);
  ::close(pidFds[1]);
  ::close(log);

  forwardTo(child);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  // The pid of the ferrow inside, once the keyring is open; nothing when the session ended
  // first.
  char digits[24] = {};
  size_t got = 0;
  while (got < sizeof digits - 1) {
    const ssize_t n = ::read(pidFds[0], digits + got, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || digits[got] == '\n') break;
    ++got;
  }
  ::close(pidFds[0]);
  if (got > 0) setInner(pid_t(std::atoi(digits)));

  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(child, &status, WUNTRACED);
    if (ended < 0 && errno == EINTR) continue;
    if (ended != child || !WIFSTOPPED(status)) break;
    // Ctrl-Z stopped the session: this process stops too, so the shell sees its job stop,
    // and the session goes on when the job is continued (with the terminal, in front).
    giveTerminal(tty, ::getpgrp());
    ::kill(::getpid(), SIGSTOP);
    if (tty >= 0 && ::tcgetpgrp(tty) == ::getpgrp()) giveTerminal(tty, child);
    ::kill(-child, SIGCONT);
  }
  giveTerminal(tty, ::getpgrp());
  ::close(aliveFds[1]);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace kavro::cli
