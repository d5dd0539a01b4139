/*
 * Turns a database address into an open database whose schema is current, and converts the text
 * cells of result rows into checked values. Opening picks the backend by the address's prefix,
 * then runs the migrations before the caller gets the handle. Each migration's script is split
 * into statements, which run in one transaction with the row in schema_migrations that marks it as
 * applied. That table decides what a later start skips, and a version in it above the newest known
 * one stops the start.
 */
#include "database.h"

#include "migrations.h"

#include <sstream>

namespace kavro::server {

const std::string& SqlRow::text(size_t column) const {
  const auto& value = values.at(column);
  if (!value) throw DatabaseError("Column " + std::to_string(column) + " is NULL where a value was expected.");
  return *value;
}

int64_t SqlRow::integer(size_t column) const {
  const std::string& t = text(column);
  size_t used = 0;
  int64_t n = 0;
  try {
    n = std::stoll(t, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The whole cell must be a number: "12abc" parses as 12 with used = 2 of 5 characters and is
  // refused, as is a value beyond 64 bits, which left used at 0.
  if (used == 0 || used != t.size())
    throw DatabaseError("Column " + std::to_string(column) + " holds \"" + t + "\" where a number was expected.");
  return n;
}

std::unique_ptr<Database> openDatabase(const std::string& url) {
  std::unique_ptr<Database> db;
  if (url.rfind("sqlite:", 0) == 0)
    db = openSqlite(url.substr(7));
  else if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0)
    db = openPostgres(url);
  else
    throw DatabaseError("The database address must start with \"sqlite:\" or \"postgresql://\".");
  migrate(*db);
  return db;
}

namespace {

// Statements end with ";" at the end of a line; lines starting with "--" are comments.
std::vector<std::string> statements(const std::string& script) {
  std::vector<std::string> out;
  std::istringstream in(script);
  std::string line, current;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 2, "--") == 0) continue;
    current += line + "\n";
    auto end = line.find_last_not_of(" \t\r");
    // Only the line's last visible character counts, so "a; b;" on one line stays a single
    // statement.
    if (line[end] == ';') {
      out.push_back(current);
      current.clear();
    }
  }
  // A last statement without its ";" still runs.
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(current);
  return out;
}

}  // namespace

void migrate(Database& db) {
  // Asked after a failed migration has rolled back, in a new transaction that sees what others
  // have committed since.
  auto applied = [&](const Migration& m) {
    bool found = false;
    db.transaction([&](SqlTransaction& tx) {
      tx.execute("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL)");
      found = !tx.query("SELECT 1 FROM schema_migrations WHERE version = $1", {int64_t(m.version)}).empty();
    });
    return found;
  };
  for (const Migration& m : migrations()) {
    try {
      db.transaction([&](SqlTransaction& tx) {
        // Two processes starting together wait here for each other; SQLite's write
        // transaction already excludes the other.
        if (db.kind() == Database::Kind::postgresql) tx.query("SELECT pg_advisory_xact_lock(5147201)");
        tx.execute("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL)");
        // Leaves only this transaction; the loop goes on to the next migration.
        if (!tx.query("SELECT 1 FROM schema_migrations WHERE version = $1", {int64_t(m.version)}).empty()) return;
        for (const std::string& statement : statements(m.sql)) tx.execute(statement);
        tx.execute("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)", {int64_t(m.version), m.name});
      });
    } catch (const DatabaseError&) {
      // PostgreSQL's snapshot predates the wait for the lock, so the process that waited
      // does not see the other's migration and fails on it; the migration is in place.
      if (!applied(m)) throw;
    }
  }
  int64_t newest = migrations().empty() ? 0 : migrations().back().version;
  db.transaction([&](SqlTransaction& tx) {
    auto rows = tx.query("SELECT MAX(version) FROM schema_migrations");
    // MAX over an empty table yields one NULL row, which integer() would throw on, hence the check
    // before it.
    if (!rows.empty() && rows[0].values.at(0) && rows[0].integer(0) > newest)
      throw DatabaseError("The database was set up by a newer version of this service (schema " +
                          rows[0].text(0) + ", this one knows " + std::to_string(newest) +
                          "); run the newer version or a copy of the database from before.");
  });
}

}  // namespace kavro::server
