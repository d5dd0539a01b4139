// The records in one SQLite file in the data folder: the default that needs no server.

#include "database.h"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace kavro::server {

namespace {

// SQLite said the database is locked by another connection for longer than the busy wait.
struct Busy {};

class SqliteTransaction final : public SqlTransaction {
 public:
  SqliteTransaction(sqlite3* db, const std::string& path) : _db(db), _path(path) {}

  std::vector<SqlRow> query(const std::string& sql, const SqlParams& params) override {
    std::vector<SqlRow> rows;
    run(sql, params, &rows);
    return rows;
  }
  int64_t execute(const std::string& sql, const SqlParams& params) override {
    run(sql, params, nullptr);
    return sqlite3_changes64(_db);
  }

 private:
  void fail(const std::string& sql, int code) {
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) throw Busy{};
    throw DatabaseError("The database " + _path + " refused a statement (" + sqlite3_errmsg(_db) + "): " +
                        sql.substr(0, 80));
  }

  void run(const std::string& sql, const SqlParams& params, std::vector<SqlRow>* rows) {
    sqlite3_stmt* raw = nullptr;
    int code = sqlite3_prepare_v2(_db, sql.c_str(), int(sql.size()), &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (code != SQLITE_OK) fail(sql, code);
    // "$1" is a named parameter to SQLite; look each one up by its name.
    for (size_t i = 0; i < params.size(); ++i) {
      int index = sqlite3_bind_parameter_index(raw, ("$" + std::to_string(i + 1)).c_str());
      if (index == 0) continue;
      const SqlValue& v = params[i];
      if (std::holds_alternative<int64_t>(v))
        code = sqlite3_bind_int64(raw, index, std::get<int64_t>(v));
      else if (std::holds_alternative<std::string>(v))
        code = sqlite3_bind_text(raw, index, std::get<std::string>(v).data(), int(std::get<std::string>(v).size()),
                                 SQLITE_TRANSIENT);
      else
        code = sqlite3_bind_null(raw, index);
      if (code != SQLITE_OK) fail(sql, code);
    }
    while ((code = sqlite3_step(raw)) == SQLITE_ROW) {
      if (!rows) continue;
      SqlRow row;
      int columns = sqlite3_column_count(raw);
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(raw, c) == SQLITE_NULL) {
          row.values.emplace_back(std::nullopt);
        } else {
          auto text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
          row.values.emplace_back(std::string(text, size_t(sqlite3_column_bytes(raw, c))));
        }
      }
      rows->push_back(std::move(row));
    }
    if (code != SQLITE_DONE) fail(sql, code);
  }

  sqlite3* _db;
  const std::string& _path;
};

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(std::string path) : _path(std::move(path)) {
    int code = sqlite3_open_v2(_path.c_str(), &_db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
      std::string why = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(code);
      sqlite3_close(_db);
      throw DatabaseError("Cannot open the database " + _path + ": " + why);
    }
    // Another process on the same file waits this long for a write lock before giving up.
    sqlite3_busy_timeout(_db, 5000);
    // WAL lets readers go on while one writes; FULL makes a committed record survive a
    // power cut, as the JSON files it replaced did.
    // Switching to WAL takes the file for itself without the busy wait, so a second process
    // opening at the same moment tries again.
    char* error = nullptr;
    code = SQLITE_BUSY;
    for (int attempt = 0; attempt < 100 && (code == SQLITE_BUSY || code == SQLITE_LOCKED); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sqlite3_free(error);
      error = nullptr;
      code = sqlite3_exec(_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, &error);
    }
    if (code != SQLITE_OK) {
      std::string why = error ? error : "unknown error";
      sqlite3_free(error);
      sqlite3_close(_db);
      throw DatabaseError("Cannot use the database " + _path + ": " + why);
    }
  }
  ~SqliteDatabase() override { sqlite3_close(_db); }

  Kind kind() const override { return Kind::sqlite; }

  void transaction(const std::function<void(SqlTransaction&)>& work) override {
    std::lock_guard lock(_mutex);
    for (int attempt = 0;; ++attempt) {
      try {
        // IMMEDIATE takes the write lock at once, so two writers never deadlock upgrading.
        exec("BEGIN IMMEDIATE");
        try {
          SqliteTransaction tx(_db, _path);
          work(tx);
          exec("COMMIT");
          return;
        } catch (...) {
          sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
          throw;
        }
      } catch (const Busy&) {
        if (attempt == 20)
          throw DatabaseError("The database " + _path + " stayed locked by another process; try again later.");
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
      }
    }
  }

 private:
  void exec(const char* sql) {
    int code = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) throw Busy{};
    if (code != SQLITE_OK)
      throw DatabaseError("The database " + _path + " failed at " + sql + ": " + sqlite3_errmsg(_db));
  }

  std::string _path;
  sqlite3* _db = nullptr;
  std::mutex _mutex;  // one connection, one transaction at a time
};

}  // namespace

std::unique_ptr<Database> openSqlite(const std::string& path) { return std::make_unique<SqliteDatabase>(path); }

}  // namespace kavro::server
