#pragma once
// The database that holds the service's records: SQLite in the data folder when the service
// runs alone, PostgreSQL when several service processes share it. Both speak the same SQL
// here ($1, $2 … placeholders, INSERT … ON CONFLICT, RETURNING), so the records are written
// once over this small interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kavro::server {

using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;
using SqlParams = std::vector<SqlValue>;

// One row as text, as both databases give it; NULL is nullopt.
struct SqlRow {
  std::vector<std::optional<std::string>> values;
  const std::string& text(size_t column) const;
  int64_t integer(size_t column) const;
};

// A failure of the database itself (unreachable, full, refused a statement). The text names
// the database and says what went wrong; it never holds a password.
struct DatabaseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Statements inside one transaction.
class SqlTransaction {
 public:
  virtual ~SqlTransaction() = default;
  virtual std::vector<SqlRow> query(const std::string& sql, const SqlParams& params = {}) = 0;
  // Rows changed.
  virtual int64_t execute(const std::string& sql, const SqlParams& params = {}) = 0;
};

class Database {
 public:
  enum class Kind { sqlite, postgresql };
  virtual ~Database() = default;
  virtual Kind kind() const = 0;
  // Runs `work` in one serializable transaction and commits it; nothing of it stays when it
  // throws. When the database reports a conflict with a concurrent transaction, `work` runs
  // again from the start, so it must do nothing outside the transaction.
  virtual void transaction(const std::function<void(SqlTransaction&)>& work) = 0;
};

// "sqlite:<path>" or a PostgreSQL connection URI ("postgresql://…" / "postgres://…").
// Brings the schema up to date before it returns. Throws DatabaseError.
std::unique_ptr<Database> openDatabase(const std::string& url);

std::unique_ptr<Database> openSqlite(const std::string& path);
std::unique_ptr<Database> openPostgres(const std::string& uri);

// Applies the migrations the database lacks, each in its own transaction, while holding the
// database's migration lock (two processes starting together apply each once).
void migrate(Database& db);

}  // namespace kavro::server
