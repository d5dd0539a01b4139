/*
 * Runs each check on its own thread and lets callers wait for its round number until the deadline;
 * the mutex guards the shared state but is not held while the database or the store is asked.
 */
#include "readiness.h"

namespace kavro::server {

Readiness::Readiness(Database& db, PartStore& parts, std::chrono::milliseconds deadline)
    : _db(db), _parts(parts), _deadline(deadline) {}

Readiness::~Readiness() {
  if (_worker.joinable()) _worker.join();
}

std::string Readiness::check() {
  std::unique_lock lock(_mutex);
  if (!_running) {
    // Assigning to a std::thread that is still joinable would end the process, so the earlier one
    // is joined first.
    if (_worker.joinable()) _worker.join();  // finished: it set _running false last
    _running = true;
    _worker = std::thread([this, round = ++_started] { probe(round); });
  }
  uint64_t round = _started;
  // Uses >= because a later round may have finished before this caller wakes; it then returns that
  // newer result.
  if (_done.wait_for(lock, _deadline, [&] { return _finished >= round; })) return _result;
  return std::string("The ") + _stage + " did not answer within " + std::to_string(_deadline.count()) + " ms.";
}

void Readiness::probe(uint64_t round) {
  std::string result;
  auto stage = [&](const char* what) {
    std::lock_guard lock(_mutex);
    _stage = what;
  };
  try {
    stage("database");
    _db.transaction([](SqlTransaction& tx) { tx.query("SELECT 1"); });
  } catch (const std::exception& e) {
    result = std::string("The database does not answer: ") + e.what();
  }
  if (result.empty()) {
    try {
      stage("part store");
      _parts.check(_deadline.count());
    } catch (const std::exception& e) {
      result = std::string("The part store does not answer: ") + e.what();
    }
  }
  std::lock_guard lock(_mutex);
  _result = result;
  _finished = round;
  _running = false;
  _done.notify_all();
}

}  // namespace kavro::server
