/*
 * Plays the server side of a transfer inside the test process, answering from state the test can
 * script and counting what it was asked. The constructor registers the handlers and starts the
 * server, so handlers run while the test thread calls the setters and getters; one mutex guards
 * the private state both sides touch. A single condition variable serves the two places where a
 * handler can wait, the PUT gate and the held plan. Whatever a test leaves closed is opened by the
 * destructor before it stops the server.
 */
#pragma once
// A transfer API and object storage on loopback whose answers the test scripts: statuses
// per part, a gate that holds PUTs until released, a refused creation, a slow plan. It
// records which parts were stored, in order.

#include "loopback.h"

#include <QDateTime>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace kavro::test {

// Models one transfer at a time: _id is that of the last accepted creation, and completion builds
// its link from it whatever id the path carries. Part numbers are not kept apart by transfer
// either, so the parts of several files sent in turn land in the same counters and lists.
class ScriptedService {
 public:
  ScriptedService() {
    using nlohmann::json;
    auto& s = http.server;
    // The request is counted before the refusal is looked at, so creates() includes refused ones,
    // while lastCreate() and the id change only on an accepted one.
    s.Post("/v1/transfers", [this](const httplib::Request& req, httplib::Response& res) {
      const json body = json::parse(req.body);
      std::lock_guard lock(_mutex);
      ++_creates;
      if (_createRefusal) {
        res.status = _createRefusal->first;
        res.set_content(_createRefusal->second, "application/json");
        return;
      }
      _lastCreate = body;
      _id = body["manifest"]["id"].get<std::string>();
      _count = body["chunkCount"].get<int>();
      // Seven days ahead in UTC, which agrees with the 604800 seconds (7 * 86400) that the plan
      // answer gives.
      const auto expires = QDateTime::currentDateTimeUtc().addDays(7).toString(Qt::ISODateWithMs);
      res.set_content(json{{"id", _id},
                           {"uploadId", "upload-1"},
                           {"ownerToken", "owner-secret"},
                           {"plan", "free"},
                           {"expiresAt", expires.toStdString()},
                           {"link", http.url("/t/").toStdString() + _id},
                           {"partUrlTtlSeconds", 900},
                           {"parts", json::array()}}
                          .dump(),
                      "application/json");
    });
    // Takes no lock, because the answer depends on the request alone. Both ends are included: from
    // 2 to 4 gives parts 2, 3 and 4, and a single part is asked for with two equal numbers.
    s.Post(R"(/v1/transfers/([\w-]+)/parts)", [this](const httplib::Request& req,
                                                     httplib::Response& res) {
      const json body = json::parse(req.body);
      json parts = json::array();
      for (int n = body["from"].get<int>(); n <= body["to"].get<int>(); ++n)
        parts.push_back({{"n", n}, {"url", http.url("/put/").toStdString() + std::to_string(n)}});
      res.set_content(json{{"parts", parts}}.dump(), "application/json");
    });
    s.Put(R"(/put/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      std::unique_lock lock(_mutex);
      // Counted before the wait, so a test can tell that a PUT is being held: with the gate closed
      // and four uploads running, arrived() reaches 4 while stored() is still empty.
      ++_arrived;
      _changed.notify_all();
      // The wait gives up the mutex, so release() and the other handlers can run meanwhile.
      // Releasing part 1 lets that PUT through and keeps parts 2 to 4 waiting.
      _changed.wait(lock, [&] { return !gated || _released.count(n); });
      // Read after the gate, so a status scripted while the PUT was held still applies. The
      // function runs with the mutex held and must not call this object's locking methods, or it
      // would deadlock.
      res.status = _putStatus ? _putStatus(n) : 200;
      if (res.status == 200) {
        res.set_header("ETag", "\"e" + std::to_string(n) + "\"");
        _bodies[n] = req.body;
        _stored.push_back(n);
        _everStored.insert(n);
      }
    });
    s.Post(R"(/v1/transfers/([\w-]+)/complete)", [this](const httplib::Request& req,
                                                        httplib::Response& res) {
      const json body = json::parse(req.body);
      std::lock_guard lock(_mutex);
      ++_completions;
      // Checked against _everStored, not _stored, because forgetStored() empties the latter: after
      // a resume, completion also lists the parts of the first attempt, and they must still count.
      for (const auto& p : body["parts"])
        if (!_everStored.count(p["n"].get<int>())) res.status = 400;
      res.set_content(json{{"link", http.url("/t/").toStdString() + _id}}.dump(),
                      "application/json");
    });
    s.Delete(R"(/v1/transfers/([\w-]+))", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(_mutex);
      ++_deletes;
      res.status = _deleteStatus;
      if (_deleteStatus >= 400)
        res.set_content(R"({"error":"not_found","message":"No such transfer."})",
                        "application/json");
    });
    s.Get(R"(/t/([\w-]+)/manifest)", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(_mutex);
      res.status = _manifestStatus;
      res.set_content("{}", "application/json");
    });
    s.Get("/v1/me", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(_mutex);
      ++_plansAsked;
      _changed.wait(lock, [&] { return !_holdPlan; });
      // Looked at after the wait, so an answerPlan() made while the request is held decides its
      // answer.
      if (_planStatus != 200) {
        res.status = _planStatus;
        return res.set_content(R"({"error":"unavailable","message":"Down for a moment."})", "application/json");
      }
      // 2147483648 bytes is 2 * 2^30, the limit that the client's messages show as 2.00 GB.
      json plan = json::parse(
          R"({"plan":"free","maxBytes":2147483648,"ttlSeconds":604800,"maxActive":3,"signedIn":true})");
      if (_features) plan["features"] = *_features;
      res.set_content(plan.dump(), "application/json");
    });
    s.Get(R"(/v1/transfers/([\w-]+)/downloads)", [this](const httplib::Request& req,
                                                         httplib::Response& res) {
      std::lock_guard lock(_mutex);
      ++_countsAsked;
      _countsOwner = req.get_header_value("X-Owner-Token");
      res.status = _counts.first;
      res.set_content(_counts.second, "application/json");
    });
    http.start();
  }
  ~ScriptedService() {
    // Open both waits before stopping the server: a handler still blocked in a wait would have
    // nobody left to wake it.
    releaseAll();
    http.stop();
  }

  // Each PUT waits until its part number is released.
  std::atomic<bool> gated{false};
  // The number stays released for the life of the object, so a later PUT of the same part passes a
  // closed gate too.
  void release(int n) {
    std::lock_guard lock(_mutex);
    _released.insert(n);
    _changed.notify_all();
  }
  // Opens the gate for parts still to come as well, until the test sets gated again, and lets a
  // held plan request go on.
  void releaseAll() {
    std::lock_guard lock(_mutex);
    gated = false;
    _holdPlan = false;
    _changed.notify_all();
  }
  int arrived() {
    std::lock_guard lock(_mutex);
    return _arrived;
  }
  // Part numbers stored since the last forgetStored(), in the order they arrived.
  std::vector<int> stored() {
    std::lock_guard lock(_mutex);
    return _stored;
  }
  // Clears only the list that tests compare; the stored bytes and the set that completion checks
  // are kept.
  void forgetStored() {
    std::lock_guard lock(_mutex);
    _stored.clear();
  }
  int completions() {
    std::lock_guard lock(_mutex);
    return _completions;
  }
  int creates() {
    std::lock_guard lock(_mutex);
    return _creates;
  }
  int deletes() {
    std::lock_guard lock(_mutex);
    return _deletes;
  }
  int plansAsked() {
    std::lock_guard lock(_mutex);
    return _plansAsked;
  }

  // Scripting, under the lock the handlers read it with: tests script while the server runs.
  void answerPuts(std::function<int(int)> status) {  // part number → status; empty: 200
    std::lock_guard lock(_mutex);
    _putStatus = std::move(status);
  }
  void refuseCreate(int status, std::string body) {
    std::lock_guard lock(_mutex);
    _createRefusal = {status, std::move(body)};
  }
  void answerDelete(int status) {
    std::lock_guard lock(_mutex);
    _deleteStatus = status;
  }
  void answerManifest(int status) {
    std::lock_guard lock(_mutex);
    _manifestStatus = status;
  }
  // The features /v1/me announces; none set: the member is left out, as older services do.
  void announce(nlohmann::json features) {
    std::lock_guard lock(_mutex);
    _features = std::move(features);
  }
  // The body of the last create request.
  nlohmann::json lastCreate() {
    std::lock_guard lock(_mutex);
    return _lastCreate;
  }
  // The sealed bytes last stored for part number n.
  std::string partBody(int n) {
    std::lock_guard lock(_mutex);
    // A part that was not stored gives an empty string; a repeated PUT has replaced the earlier
    // bytes.
    return _bodies[n];
  }
  // What GET …/downloads answers.
  void answerCounts(int status, std::string body) {
    std::lock_guard lock(_mutex);
    _counts = {status, std::move(body)};
  }
  int countsAsked() {
    std::lock_guard lock(_mutex);
    return _countsAsked;
  }
  std::string countsOwner() {
    std::lock_guard lock(_mutex);
    return _countsOwner;
  }
  void answerPlan(int status) {  // what /v1/me answers; 200 (the plan) unless told
    std::lock_guard lock(_mutex);
    _planStatus = status;
  }
  void holdPlan() {  // /v1/me waits until releaseAll()
    std::lock_guard lock(_mutex);
    _holdPlan = true;
  }

  // Public so that tests can take the address from it, and stop it to play a server that has gone
  // away.
  Loopback http;

 private:
  std::function<int(int)> _putStatus;
  std::optional<std::pair<int, std::string>> _createRefusal;
  int _deleteStatus = 204;
  int _manifestStatus = 200;
  bool _holdPlan = false;
  std::optional<nlohmann::json> _features;
  nlohmann::json _lastCreate;
  std::map<int, std::string> _bodies;
  // Until answerCounts() is called, the service answers like one that does not know the transfer.
  std::pair<int, std::string> _counts{404, R"({"error":"not_found","message":"No such transfer."})"};
  int _countsAsked = 0;
  std::string _countsOwner;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::string _id;
  int _count = 0;
  int _arrived = 0;
  int _completions = 0;
  int _creates = 0;
  int _deletes = 0;
  int _plansAsked = 0;
  int _planStatus = 200;
  std::set<int> _released;
  std::vector<int> _stored;
  std::set<int> _everStored;
};

}  // namespace kavro::test
