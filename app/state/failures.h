#pragma once
// Every sentence a failed transfer shows, and the kind stored beside it: what went wrong
// for a person, and what can be done next for the program. The sentences are worded here
// only; nothing anywhere decides by comparing one.

#include "transfer_record.h"

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace kavro {

struct Failure {
  FailureKind kind = FailureKind::other;
  QString sentence;
};

// An error whose kind is known where it is thrown.
class KnownFailure : public std::runtime_error {
 public:
  explicit KnownFailure(Failure failure)
      : std::runtime_error(failure.sentence.toStdString()), _failure(std::move(failure)) {}
  const Failure& failure() const { return _failure; }

 private:
  Failure _failure;
};

namespace failures {
QString noKey();
QString fileGone();
QString fileChanged();
QString noConnection();
QString noConnectionBeforeCreated();
// limit: the plan's largest file, when known.
QString tooLarge(std::optional<qint64> limit);
}  // namespace failures

// What error means for a transfer. created: whether the service had made the transfer
// (a lost connection before that sent nothing, and nothing there can be resumed).
Failure failureOf(std::exception_ptr error, bool created, std::optional<qint64> planLimit = {});

// What a failed or paused record offers next.
struct NextSteps {
  bool resume = false;     // a new attempt of the same upload can succeed
  bool sendAgain = false;  // the same file as a new transfer
  bool retriesByItself = false;  // when the connection is back
};
NextSteps nextSteps(const TransferRecord& r, const Timestamp& now = Timestamp::now());

}  // namespace kavro
