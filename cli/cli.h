#pragma once
// The commands of `ferrow`. Each drives the transfers or account controller exactly as the
// desktop screens do and only presents what they publish: cli.cpp chooses the command,
// transfer_commands.cpp, account_commands.cpp and list_table.cpp carry them out.

#include "link_choices.h"
#include "parse_args.h"
#include "providers.h"

#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kavro::cli {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kInterrupted = 130;

class Cli {
 public:
  explicit Cli(Providers& providers) : _p(providers) {}
  // args without the program name. Never throws: a failure nobody expected is said on
  // standard error and ends with kFailed.
  QCoro::Task<int> run(QStringList args);

 private:
  QCoro::Task<int> _dispatch(QStringList args);
  QCoro::Task<int> _send(QString path, bool qr, bool json, SendOptions options);
  // send's link options, checked against what the service offers, the password asked or
  // read last; or the exit status when they cannot be used (said already).
  QCoro::Task<std::variant<SendOptions, int>> _sendOptions(ParsedArgs args);
  QCoro::Task<int> _resume(QString id);
  QCoro::Task<int> _list(bool json, bool withKeys);
  QCoro::Task<int> _revoke(QString id);
  QCoro::Task<int> _remove(QString id, bool force);
  QCoro::Task<int> _link(QString id, bool qr);
  QCoro::Task<int> _clear();
  QCoro::Task<int> _login(QString email, bool passwordFromStdin);
  QCoro::Task<int> _logout();
  QCoro::Task<int> _account();

  // Starts the controller; false (after saying why) when it could not start.
  QCoro::Task<bool> _ready();
  // The one record whose id is id or starts with it; says why when there is none.
  std::optional<QString> _find(const QString& prefix);
  // Starts an operation and waits for it while showing its progress; pauses it on Ctrl-C.
  // currentId: the id the operation runs under at the moment.
  template <typename T>
  QCoro::Task<T> _watch(std::function<QCoro::Task<T>()> start,
                        std::function<QString()> currentId);
  // The end of a send or resume: the link, the pause note or the failure sentence.
  // qr: draw the link's QR code too; json: the link as a JSON object for scripts.
  QCoro::Task<int> _outcome(const QString& id, bool qr, bool json);

  Providers& _p;
  QStringList _args;  // as run() got them
};

}  // namespace kavro::cli
