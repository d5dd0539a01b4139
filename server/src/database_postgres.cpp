// The records in PostgreSQL, shared by any number of service processes: a few connections
// per process, each used by one thread at a time, every transaction serializable and run
// again when PostgreSQL says it conflicted with a concurrent one.

#include "database.h"

#include <libpq-fe.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace kavro::server {

namespace {

// Connections per process: the workers' transactions are short, so a few serve 64 threads.
constexpr size_t kConnections = 8;
// Runs of one transaction before a conflict is reported instead of tried again.
constexpr int kAttempts = 20;

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Where the database is, for messages: host:port/dbname, never the user's password.
struct Address {
  std::string where;
  std::string password;  // only to scrub it from messages libpq composes

  // libpq's messages span lines with tabs; one line reads better inside a sentence.
  std::string clean(std::string text) const {
    if (password.size() >= 4) {
      for (size_t at; (at = text.find(password)) != std::string::npos;) text.replace(at, password.size(), "***");
    }
    std::string out;
    for (char c : text) {
      if (c == '\n' || c == '\t' || c == '\r') c = ' ';
      if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
      out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
};

// The password in "postgresql://user:password@host…" as written, for scrubbing messages
// about a URI libpq could not even parse.
std::string passwordAsWritten(const std::string& uri) {
  auto scheme = uri.find("://");
  if (scheme == std::string::npos) return {};
  auto start = scheme + 3;
  auto at = uri.find('@', start);
  auto slash = uri.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return {};
  auto colon = uri.find(':', start);
  if (colon == std::string::npos || colon > at) return {};
  return uri.substr(colon + 1, at - colon - 1);
}

Address parseAddress(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (!options) {
    Address raw{"", passwordAsWritten(uri)};
    std::string why = error ? raw.clean(error) : "out of memory";
    PQfreemem(error);
    throw DatabaseError("The PostgreSQL URL is not valid (" + why +
                        "); it reads postgresql://user[:password]@host[:port]/database.");
  }
  std::string host, hostaddr, port, dbname, user, password;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    std::string key = o->keyword;
    if (key == "host") host = o->val;
    else if (key == "hostaddr") hostaddr = o->val;
    else if (key == "port") port = o->val;
    else if (key == "dbname") dbname = o->val;
    else if (key == "user") user = o->val;
    else if (key == "password") password = o->val;
  }
  PQconninfoFree(options);
  if (host.empty()) host = hostaddr.empty() ? "localhost" : hostaddr;
  if (port.empty()) port = "5432";
  if (dbname.empty()) dbname = user;
  return {host + ":" + port + "/" + dbname, password};
}

std::string sqlState(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

// serialization_failure and deadlock_detected: the transaction lost a race and may run again.
bool isConflict(const std::string& state) { return state == "40001" || state == "40P01"; }

// The start of a statement, for a message that says which one failed (never its values).
std::string statementHead(const std::string& sql) {
  std::string head;
  for (char c : sql) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    if (c == ' ' && (head.empty() || head.back() == ' ')) continue;
    if (head.size() == 80) return head + "...";
    head += c;
  }
  return head;
}

// How long one statement may go unanswered. Past it the connection is given up as lost:
// a database behind a partition neither answers nor closes the connection, and without a
// deadline every worker that reached it would wait for as long as the partition lasts.
constexpr auto kStatementDeadline = std::chrono::seconds(15);

// PQexecParams with a deadline: the statement is sent, and its answer awaited on the
// connection's socket until kStatementDeadline. A statement that outlasts it leaves the
// connection closed (its answer can no longer be told apart from the next one's) and
// yields nullptr with the connection's status CONNECTION_BAD.
PGresult* execWithDeadline(PGconn* c, const char* sql, int count, const char* const* values, bool& timedOut) {
  timedOut = false;
  if (!PQsendQueryParams(c, sql, count, nullptr, values, nullptr, nullptr, 0)) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + kStatementDeadline;
  while (PQflush(c) == 1 || PQisBusy(c)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{PQsocket(c), short(POLLIN | (PQflush(c) == 1 ? POLLOUT : 0)), 0};
    int ready = left.count() > 0 ? ::poll(&fd, 1, int(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = true;
      // Closing the socket is all that is left: the server may never see a cancel either.
      ::shutdown(PQsocket(c), SHUT_RDWR);
      PQconsumeInput(c);
      while (PGresult* rest = PQgetResult(c)) PQclear(rest);
      return nullptr;
    }
    if (!PQconsumeInput(c)) break;
  }
  // The last result of the command is its answer; the ones before it are dropped.
  PGresult* last = nullptr;
  while (PGresult* r = PQgetResult(c)) {
    if (last) PQclear(last);
    last = r;
  }
  return last;
}

class PostgresTransaction final : public SqlTransaction {
 public:
  PostgresTransaction(PGconn* connection, const Address& address) : _connection(connection), _address(address) {}

  std::vector<SqlRow> query(const std::string& sql, const SqlParams& params) override {
    Result result = run(sql, params);
    std::vector<SqlRow> rows;
    int count = PQntuples(result.get());
    int columns = PQnfields(result.get());
    rows.reserve(size_t(count));
    for (int r = 0; r < count; ++r) {
      SqlRow row;
      row.values.reserve(size_t(columns));
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result.get(), r, c))
          row.values.emplace_back(std::nullopt);
        else
          row.values.emplace_back(std::string(PQgetvalue(result.get(), r, c), size_t(PQgetlength(result.get(), r, c))));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  int64_t execute(const std::string& sql, const SqlParams& params) override {
    Result result = run(sql, params);
    const char* changed = PQcmdTuples(result.get());
    return changed && *changed ? std::stoll(changed) : 0;
  }

  // Commits; throws when PostgreSQL did not (a conflict found at commit, a statement that
  // failed earlier and was caught by the work, a lost connection).
  void commit() {
    _committing = true;
    Result result = send("COMMIT", 0, nullptr);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      noteFailure(result.get());
      if (PQstatus(_connection) == CONNECTION_BAD)
        throw DatabaseError("Lost the connection to the PostgreSQL database at " + _address.where +
                            " while committing; the change may or may not have been saved: " + _firstError);
      throw DatabaseError("The PostgreSQL database at " + _address.where + " did not commit: " + _firstError);
    }
    // COMMIT of a transaction in which a statement failed answers "ROLLBACK".
    if (std::string(PQcmdStatus(result.get())) != "COMMIT")
      throw DatabaseError("The PostgreSQL database at " + _address.where +
                          " rolled the transaction back because a statement in it failed: " + _firstError);
  }

  bool conflicted() const { return isConflict(_firstState); }
  // The connection broke before COMMIT was sent, so the server rolled the transaction back.
  // Not after a statement went unanswered: run again, it would most likely wait as long.
  bool lostBeforeCommit() const { return !_committing && !_timedOut && PQstatus(_connection) == CONNECTION_BAD; }
  const std::string& firstError() const { return _firstError; }

 private:
  Result run(const std::string& sql, const SqlParams& params) {
    // Every value travels as a parameter in text form; the server parses it by the column's type.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      if (const auto* n = std::get_if<int64_t>(&params[i])) {
        texts[i] = std::to_string(*n);
        values[i] = texts[i].c_str();
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        // Text in PostgreSQL cannot hold NUL; passed on, the value would end there unnoticed.
        if (s->find('\0') != std::string::npos)
          throw DatabaseError("A value for the PostgreSQL database at " + _address.where +
                              " holds a NUL character, which PostgreSQL text cannot store: " + statementHead(sql));
        values[i] = s->c_str();
      }
    }
    Result result = send(sql.c_str(), int(params.size()), values.data());
    ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    noteFailure(result.get());
    if (PQstatus(_connection) == CONNECTION_BAD)
      throw DatabaseError("Lost the connection to the PostgreSQL database at " + _address.where + ": " +
                          _firstError);
    throw DatabaseError("The PostgreSQL database at " + _address.where + " refused a statement (" +
                        _address.clean(failureText(result.get())) + "): " + statementHead(sql));
  }

  Result send(const char* sql, int count, const char* const* values) {
    bool timedOut = false;
    Result result(execWithDeadline(_connection, sql, count, values, timedOut), PQclear);
    _timedOut = _timedOut || timedOut;
    if (timedOut && _firstError.empty())
      _firstError = "no answer within " + std::to_string(kStatementDeadline.count()) + " s";
    return result;
  }

  std::string failureText(const PGresult* result) const {
    const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string text = primary ? primary : PQerrorMessage(_connection);
    std::string state = sqlState(result);
    return state.empty() ? text : text + ", SQLSTATE " + state;
  }

  // The first failure decides: after it PostgreSQL refuses the rest of the transaction.
  void noteFailure(const PGresult* result) {
    if (!_firstError.empty()) return;
    _firstState = sqlState(result);
    _firstError = _address.clean(failureText(result));
  }

  PGconn* _connection;
  const Address& _address;
  std::string _firstState;
  std::string _firstError;
  bool _committing = false;
  bool _timedOut = false;
};

class PostgresDatabase final : public Database {
 public:
  PostgresDatabase(std::string uri, Address address) : _uri(std::move(uri)), _address(std::move(address)) {
    // One connection at once, so a wrong address is reported when the service starts.
    PGconn* first = connect();
    std::lock_guard lock(_mutex);
    _idle.push_back(first);
    _open = 1;
  }

  ~PostgresDatabase() override {
    for (PGconn* c : _idle) PQfinish(c);
  }

  Kind kind() const override { return Kind::postgresql; }

  void transaction(const std::function<void(SqlTransaction&)>& work) override {
    for (int attempt = 1;; ++attempt) {
      Lease lease(*this);
      bool timedOut = false;
      Result begin(execWithDeadline(lease.connection, "BEGIN ISOLATION LEVEL SERIALIZABLE", 0, nullptr, timedOut),
                   PQclear);
      if (PQresultStatus(begin.get()) != PGRES_COMMAND_OK) {
        if (timedOut)
          throw DatabaseError("The PostgreSQL database at " + _address.where + " did not answer within " +
                              std::to_string(kStatementDeadline.count()) + " s.");
        // A pooled connection the server closed while it sat idle (a restart, a timeout):
        // it is dropped and the next one tried; nothing of the work ran yet.
        if (PQstatus(lease.connection) == CONNECTION_BAD && !lease.fresh && attempt < kAttempts) continue;
        throw DatabaseError("The PostgreSQL database at " + _address.where + " did not start a transaction: " +
                            _address.clean(PQerrorMessage(lease.connection)));
      }
      PostgresTransaction tx(lease.connection, _address);
      try {
        work(tx);
        tx.commit();
        return;
      } catch (...) {
        bool timedOut = false;
        if (PQstatus(lease.connection) == CONNECTION_OK)
          Result(execWithDeadline(lease.connection, "ROLLBACK", 0, nullptr, timedOut), PQclear);
        // A conflict, or a connection lost before COMMIT: the work runs again from the
        // start, on a fresh connection for the latter (the broken one is closed).
        if (!tx.conflicted() && !tx.lostBeforeCommit()) throw;
        if (attempt == kAttempts)
          throw DatabaseError("The PostgreSQL database at " + _address.where + " kept refusing a transaction (" +
                              tx.firstError() + ") " + std::to_string(kAttempts) +
                              " times; the service is too busy for its database, try again later.");
      }
      lease.release();
      backOff(attempt);
    }
  }

 private:
  // A connection lent to one transaction; back to the pool when done, or closed if it broke.
  struct Lease {
    explicit Lease(PostgresDatabase& db) : db(db) { connection = db.acquire(fresh); }
    ~Lease() { release(); }
    void release() {
      if (connection) db.giveBack(connection);
      connection = nullptr;
    }
    PostgresDatabase& db;
    PGconn* connection = nullptr;
    bool fresh = false;
  };

  PGconn* connect() const {
    // The URI's own settings win over these defaults (later keywords override earlier ones).
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "kavroferrow-server", _uri.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keywords, values, 1);
    if (!c) throw DatabaseError("Cannot reach the PostgreSQL database at " + _address.where + ": out of memory");
    if (PQstatus(c) != CONNECTION_OK) {
      std::string why = _address.clean(PQerrorMessage(c));
      PQfinish(c);
      throw DatabaseError("Cannot reach the PostgreSQL database at " + _address.where + ": " + why);
    }
    // Notices ("relation already exists, skipping") are not errors; libpq would print them
    // to the service's stderr.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    return c;
  }

  PGconn* acquire(bool& fresh) {
    std::unique_lock lock(_mutex);
    _freed.wait(lock, [&] { return !_idle.empty() || _open < kConnections; });
    if (!_idle.empty()) {
      PGconn* c = _idle.back();
      _idle.pop_back();
      fresh = false;
      return c;
    }
    ++_open;
    lock.unlock();
    try {
      fresh = true;
      return connect();
    } catch (...) {
      lock.lock();
      --_open;
      _freed.notify_one();
      throw;
    }
  }

  void giveBack(PGconn* c) {
    bool broken = PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_IDLE;
    if (broken) PQfinish(c);
    std::lock_guard lock(_mutex);
    if (broken)
      --_open;
    else
      _idle.push_back(c);
    _freed.notify_one();
  }

  // A random wait that grows with the attempts, so racing transactions stop meeting.
  static void backOff(int attempt) {
    thread_local std::minstd_rand random(std::random_device{}());
    int ceiling = 1 << std::min(attempt, 6);  // up to 64 ms
    std::uniform_int_distribution<int> ms(1, ceiling);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
  }

  const std::string _uri;
  const Address _address;
  std::mutex _mutex;
  std::condition_variable _freed;
  std::vector<PGconn*> _idle;
  size_t _open = 0;
};

}  // namespace

std::unique_ptr<Database> openPostgres(const std::string& uri) {
  Address address = parseAddress(uri);
  return std::make_unique<PostgresDatabase>(uri, std::move(address));
}

}  // namespace kavro::server
