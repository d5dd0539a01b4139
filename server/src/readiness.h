#pragma once
// Whether this process can serve now: its database and its part store both answer. Asked by
// load balancers (GET /readyz) every few seconds, so one check runs at a time and every
// caller meanwhile waits for that one; a check that outlasts the deadline is reported as
// such while it finishes in the background (the database's and the store's own timeouts end it).

#include "database.h"
#include "part_store.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kavro::server {

class Readiness {
 public:
  Readiness(Database& db, PartStore& parts, std::chrono::milliseconds deadline);
  ~Readiness();  // waits for a check still running
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Empty when ready; else a sentence saying what does not answer.
  std::string check();

 private:
  void probe(uint64_t round);

  Database& _db;
  PartStore& _parts;
  const std::chrono::milliseconds _deadline;
  std::mutex _mutex;
  std::condition_variable _done;
  std::thread _worker;
  bool _running = false;
  uint64_t _started = 0;  // rounds begun
  uint64_t _finished = 0;
  std::string _result;      // of round _finished
  const char* _stage = "";  // what the running round waits on
};

}  // namespace kavro::server
