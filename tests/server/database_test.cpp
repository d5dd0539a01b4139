// The records' database: one suite run against SQLite (a temporary file) and PostgreSQL
// (the throwaway cluster of tests/scaled/postgres.sh, whose URL is in KAVRO_TEST_POSTGRES_URL).

#include "database.h"
#include "migrations.h"
#include "records.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <limits>
#include <random>
#include <thread>

namespace kavro::server {
namespace {

namespace fs = std::filesystem;

// The test cluster's URL, or a failed test saying how to start one.
std::optional<std::string> postgresUrl() {
  const char* url = std::getenv("KAVRO_TEST_POSTGRES_URL");
  if (url && *url) return url;
  ADD_FAILURE() << "KAVRO_TEST_POSTGRES_URL is not set. Start a throwaway PostgreSQL with "
                   "`eval \"$(tests/scaled/postgres.sh start /tmp/kavro-postgres)\"` and run the test again "
                   "(stop it with `tests/scaled/postgres.sh stop /tmp/kavro-postgres`), or run it through "
                   "ctest, whose fixture does both.";
  return std::nullopt;
}

int64_t count(Database& db, const std::string& table) {
  int64_t n = -1;
  db.transaction([&](SqlTransaction& tx) { n = tx.query("SELECT COUNT(*) FROM " + table).at(0).integer(0); });
  return n;
}

class DatabaseTest : public ::testing::TestWithParam<std::string> {
 protected:
  static constexpr const char* kSchema = "kavro_database_test";

  void SetUp() override {
    if (GetParam() == "sqlite") {
      std::random_device random;
      _dir = fs::temp_directory_path() / ("kavro-database-test-" + std::to_string(random()));
      fs::create_directories(_dir);
      _url = "sqlite:" + (_dir / "records.db").string();
    } else {
      auto url = postgresUrl();
      if (!url) return;
      // A schema of its own: other suites share the test cluster's database, even at once.
      _url = *url + (url->find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + kSchema;
    }
    emptySchema();
  }

  // Every test starts from an empty schema.
  void emptySchema() {
    if (GetParam() == "sqlite") {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(_dir / (std::string("records.db") + suffix));
      return;
    }
    openPostgres(_url)->transaction([](SqlTransaction& tx) {
      tx.execute(std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
      tx.execute(std::string("CREATE SCHEMA ") + kSchema);
    });
  }

  void TearDown() override {
    if (!_dir.empty()) fs::remove_all(_dir);
  }

  // A new opener of the same database, as another service process would be (no migrations).
  std::unique_ptr<Database> open() const {
    return GetParam() == "sqlite" ? openSqlite(_url.substr(7)) : openPostgres(_url);
  }
  const std::string& url() const { return _url; }

 private:
  fs::path _dir;
  std::string _url;
};

TEST_P(DatabaseTest, WorkThatThrowsLeavesNothingAndTheNextTransactionCommits) {
  auto db = open();
  db->transaction([](SqlTransaction& tx) { tx.execute("CREATE TABLE t (k TEXT PRIMARY KEY)"); });

  struct Case {
    const char* name;
    std::function<void(SqlTransaction&)> fail;  // runs after two rows were inserted
    bool byDatabase;                            // DatabaseError, else the work's own exception
  };
  const Case cases[] = {
      {"the work's own exception", [](SqlTransaction&) { throw std::invalid_argument("stop"); }, false},
      {"a statement the database refuses",
       [](SqlTransaction& tx) { tx.execute("INSERT INTO t (k) VALUES ($1)", {std::string("a")}); }, true},
      {"a statement that is not SQL", [](SqlTransaction& tx) { tx.query("SELEKT nothing"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      db->transaction([&](SqlTransaction& tx) {
        EXPECT_EQ(tx.execute("INSERT INTO t (k) VALUES ($1), ($2)", {std::string("a"), std::string("b")}), 2);
        c.fail(tx);
      });
      ADD_FAILURE() << "the transaction did not throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.byDatabase) << e.what();
      EXPECT_STREQ(e.what(), "stop");  // the work's exception comes out as it was thrown
    } catch (const DatabaseError& e) {
      EXPECT_TRUE(c.byDatabase) << e.what();
    }
    EXPECT_EQ(count(*db, "t"), 0);
  }

  db->transaction([](SqlTransaction& tx) { tx.execute("INSERT INTO t (k) VALUES ($1)", {std::string("c")}); });
  EXPECT_EQ(count(*db, "t"), 1);
  EXPECT_EQ(count(*open(), "t"), 1);  // committed, not just visible to its own connection
}

// Read-then-write increments from several openers and threads at once: without serializable
// transactions run again on conflict, increments read the same value and one overwrites
// another.
TEST_P(DatabaseTest, ConcurrentReadThenWriteIncrementsAreNeverLost) {
  // More threads than an opener has connections, so some wait for one.
  constexpr int kOpeners = 2, kThreadsEach = 10, kIncrements = 15;
  auto setup = open();
  setup->transaction([](SqlTransaction& tx) {
    tx.execute("CREATE TABLE counter (id INTEGER PRIMARY KEY, n BIGINT NOT NULL)");
    tx.execute("INSERT INTO counter (id, n) VALUES (1, 0)");
  });

  std::vector<std::unique_ptr<Database>> openers;
  for (int i = 0; i < kOpeners; ++i) openers.push_back(open());
  std::atomic<int> runs{0};
  std::latch start(kOpeners * kThreadsEach);
  std::vector<std::thread> threads;
  for (auto& db : openers) {
    for (int t = 0; t < kThreadsEach; ++t) {
      threads.emplace_back([&, db = db.get()] {
        start.arrive_and_wait();
        for (int i = 0; i < kIncrements; ++i) {
          try {
            db->transaction([&](SqlTransaction& tx) {
              ++runs;
              int64_t n = tx.query("SELECT n FROM counter WHERE id = 1").at(0).integer(0);
              std::this_thread::yield();  // widen the window between the read and the write
              tx.execute("UPDATE counter SET n = $1 WHERE id = 1", {n + 1});
            });
          } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
          }
        }
      });
    }
  }
  for (auto& t : threads) t.join();

  constexpr int kTotal = kOpeners * kThreadsEach * kIncrements;
  setup->transaction([&](SqlTransaction& tx) {
    EXPECT_EQ(tx.query("SELECT n FROM counter WHERE id = 1").at(0).integer(0), kTotal);
  });
  // Each run either committed or was rolled back to run again.
  EXPECT_GE(runs.load(), kTotal);
}

TEST_P(DatabaseTest, OpenersStartingTogetherApplyEachMigrationOnce) {
  constexpr int kOpeners = 4;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) emptySchema();
    std::latch start(kOpeners);
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kOpeners);
    for (int i = 0; i < kOpeners; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        try {
          openDatabase(url());
        } catch (const std::exception& e) {
          errors[size_t(i)] = e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");

    std::vector<std::string> applied, expected;
    open()->transaction([&](SqlTransaction& tx) {
      for (const SqlRow& row : tx.query("SELECT version, name FROM schema_migrations ORDER BY version"))
        applied.push_back(row.text(0) + " " + row.text(1));
    });
    for (const Migration& m : migrations()) expected.push_back(std::to_string(m.version) + " " + m.name);
    EXPECT_EQ(applied, expected);
  }
}

TEST_P(DatabaseTest, ParametersCarryValuesUnchanged) {
  auto db = open();
  db->transaction([](SqlTransaction& tx) {
    tx.execute("CREATE TABLE v (id INTEGER PRIMARY KEY, text TEXT, number BIGINT)");
    tx.execute("CREATE TABLE canary (x INTEGER)");
  });
  const std::string texts[] = {
      "O'Brien",
      "'); DROP TABLE canary; --",
      "a;b; SELECT 1;",
      "\"double\" and `back` quotes",
      "back\\slash \\x41 \\' E'\\n'",
      "$1 $2 ? :name @p",
      "\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x9A\x80",  // été — 中文 🚀
      "line\nbreak\ttab\r",
      "",
      "  padded  ",
  };
  const int64_t numbers[] = {0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};

  db->transaction([&](SqlTransaction& tx) {
    int64_t id = 0;
    for (const std::string& text : texts)
      tx.execute("INSERT INTO v (id, text, number) VALUES ($1, $2, $3)", {++id, text, numbers[id % 4]});
    tx.execute("INSERT INTO v (id, text, number) VALUES ($1, $2, $3)", {++id, nullptr, nullptr});
  });
  db->transaction([&](SqlTransaction& tx) {
    int64_t id = 0;
    for (const std::string& text : texts) {
      ++id;
      SCOPED_TRACE(text);
      // Found by the value itself, so the comparison goes through a parameter too.
      auto rows = tx.query("SELECT id, text, number FROM v WHERE text = $1", {text});
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].integer(0), id);
      EXPECT_EQ(rows[0].text(1), text);
      EXPECT_EQ(rows[0].integer(2), numbers[id % 4]);
    }
    auto nulls = tx.query("SELECT text, number FROM v WHERE text IS NULL AND number IS NULL");
    ASSERT_EQ(nulls.size(), 1u);
    EXPECT_FALSE(nulls[0].values.at(0).has_value());
    EXPECT_FALSE(nulls[0].values.at(1).has_value());
    EXPECT_EQ(tx.query("SELECT x FROM canary").size(), 0u);  // still there: nothing was run as SQL
  });
}

// Two service processes acting on the same transfer at the same moment: of two creates of
// one id exactly one succeeds, of two revokes exactly one deletes, and the deleted id is
// remembered once; two creates that would each take an owner's last free slot cannot both.
TEST_P(DatabaseTest, TwoProcessesRacingOnOneTransferNeverLoseOrDuplicateIt) {
  ASSERT_NE(openDatabase(url()), nullptr);  // the schema
  auto dbA = open(), dbB = open();
  TransferRecords a(*dbA, 86400), b(*dbB, 86400);
  const int64_t now = 1'700'000'000;
  auto transfer = [&](const std::string& id, const std::string& owner) {
    Transfer t;
    t.id = id;
    t.manifest = {{"v", 1}, {"id", id}, {"chunkSize", 8388608}, {"chunkCount", 1}, {"cipherSize", 16}, {"meta", "m"}};
    t.uploadId = "u-" + id;
    t.ownerTokenHash = "h";
    t.owner = owner;
    t.plan = "free";
    t.created = now;
    t.expiresAt = now + 3600;
    t.chunkSize = 8388608;
    t.chunkCount = 1;
    t.cipherSize = 16;
    return t;
  };
  // Runs one call on each side at once; returns both results.
  auto race = [](auto onA, auto onB) {
    std::latch start(2);
    decltype(onA()) fromA{}, fromB{};
    std::thread other([&] {
      start.arrive_and_wait();
      fromB = onB();
    });
    start.arrive_and_wait();
    fromA = onA();
    other.join();
    return std::pair{fromA, fromB};
  };
  using Created = TransferRecords::Created;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "race-" + std::to_string(round);
    auto [createdA, createdB] = race([&] { return a.create(transfer(id, "device:x" + id), {}, now); },
                                     [&] { return b.create(transfer(id, "device:y" + id), {}, now); });
    EXPECT_EQ((createdA == Created::created) + (createdB == Created::created), 1);
    EXPECT_EQ((createdA == Created::exists) + (createdB == Created::exists), 1);

    auto [completedA, completedB] = race([&] { return a.markComplete(id); }, [&] { return b.markComplete(id); });
    EXPECT_TRUE(completedA && completedB);
    EXPECT_TRUE(a.find(id).transfer->complete);

    auto [removedA, removedB] = race([&] { return a.remove(id, Lookup::revoked, now); },
                                     [&] { return b.remove(id, Lookup::revoked, now); });
    EXPECT_EQ(removedA.has_value() + removedB.has_value(), 1);
    EXPECT_EQ(b.find(id).lookup, Lookup::revoked);
    EXPECT_FALSE(a.markComplete(id));

    // One free slot left for an owner, claimed from both sides with different ids.
    const std::string owner = "device:slot" + std::to_string(round);
    ASSERT_EQ(a.create(transfer(id + "-held", owner), {2, 0}, now), Created::created);
    auto [slotA, slotB] = race([&] { return a.create(transfer(id + "-a", owner), {2, 0}, now); },
                               [&] { return b.create(transfer(id + "-b", owner), {2, 0}, now); });
    EXPECT_EQ((slotA == Created::created) + (slotB == Created::created), 1);
    EXPECT_EQ(a.activeCount(owner, now), 2);
  }
  EXPECT_EQ(count(*dbA, "gone"), 40);
  EXPECT_EQ(count(*dbA, "transfers"), 80);
}

// A database of a version without download limits: its transfers and deleted ids read on
// as unlimited, counted from now on.
TEST_P(DatabaseTest, RecordsFromBeforeDownloadLimitsKeepWorking) {
  const int64_t now = 1'700'000'000;
  {
    auto db = open();
    db->transaction([&](SqlTransaction& tx) {
      tx.execute("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL)");
      for (const Migration& m : migrations()) {
        if (m.version > 3) break;
        std::string statement;
        for (char c : m.sql) {
          statement += c;
          if (c == ';') tx.execute(statement), statement.clear();
        }
        tx.execute("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)", {int64_t(m.version), m.name});
      }
      tx.execute(
          "INSERT INTO transfers (id, manifest, upload_id, owner_token_hash, owner, address, plan, created, expires_at, "
          "complete) VALUES ('old', '{\"v\":1,\"id\":\"old\",\"chunkSize\":8388608,\"chunkCount\":1,"
          "\"cipherSize\":16,\"meta\":\"m\"}', 'u', 'h', 'device:x', '', 'free', $1, $2, 1)",
          {now, now + 3600});
      tx.execute("INSERT INTO gone (id, reason, at) VALUES ('older', 'revoked', $1)", {now});
    });
  }
  auto db = openDatabase(url());
  TransferRecords records(*db, 86400);
  auto found = records.find("old");
  ASSERT_TRUE(found.transfer);
  EXPECT_FALSE(found.transfer->limited());
  EXPECT_EQ(found.transfer->started, 0);
  EXPECT_EQ(records.startDownload("old", "g", now, 3600).outcome, GrantResult::granted);
  EXPECT_EQ(records.finishDownload("old", "g", now).outcome, GrantResult::done);
  EXPECT_EQ(records.downloadCounts("old").completed, 1);
  EXPECT_EQ(records.find("older").lookup, Lookup::revoked);
  EXPECT_EQ(records.downloadCounts("older").lookup, Lookup::notFound);  // no owner token kept to ask with
}

INSTANTIATE_TEST_SUITE_P(Kinds, DatabaseTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// A loopback port with nothing listening on it.
int closedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &size), 0);
  close(s);
  return ntohs(address.sin_port);
}

TEST(Postgres, AFailureToConnectNamesTheDatabaseAndNeverThePassword) {
  const std::string password = "s3cret%zzPassw0rd";
  const std::string port = std::to_string(closedPort());
  struct Case {
    std::string url;
    std::string says;
  };
  const Case cases[] = {
      {"postgresql://kavro:Sesame4Real@127.0.0.1:" + port + "/records",
       "Cannot reach the PostgreSQL database at 127.0.0.1:" + port + "/records: "},
      // libpq quotes the bad escape, which sits in the password.
      {"postgresql://kavro:" + password + "@127.0.0.1:" + port + "/records", "The PostgreSQL URL is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      openPostgres(c.url);
      ADD_FAILURE() << "opened";
    } catch (const DatabaseError& e) {
      std::string message = e.what();
      EXPECT_EQ(message.rfind(c.says, 0), 0u) << message;
      EXPECT_EQ(message.find("Sesame4Real"), std::string::npos) << message;
      EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
      EXPECT_EQ(message.find("Passw0rd"), std::string::npos) << message;
    }
  }
}

// Connections the server closed (a restart, an administrator) are replaced on next use.
TEST(Postgres, ConnectionsTheServerClosedAreReopened) {
  auto url = postgresUrl();
  if (!url) return;
  const std::string name = "kavro_closed_" + std::to_string(std::random_device{}());
  auto db = openPostgres(*url + (url->find('?') == std::string::npos ? "?" : "&") + "application_name=" + name);
  // Two connections in its pool, both idle afterwards.
  std::latch both(2);
  std::thread other([&] {
    db->transaction([&](SqlTransaction&) { both.arrive_and_wait(); });
  });
  db->transaction([&](SqlTransaction&) { both.arrive_and_wait(); });
  other.join();

  auto admin = openPostgres(*url);
  int64_t closed = 0;
  admin->transaction([&](SqlTransaction& tx) {
    closed = tx.query("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = $1",
                      {name})
                 .at(0)
                 .integer(0);
  });
  ASSERT_EQ(closed, 2);

  int64_t answer = 0;
  db->transaction([&](SqlTransaction& tx) { answer = tx.query("SELECT 6 * 7").at(0).integer(0); });
  EXPECT_EQ(answer, 42);
}

}  // namespace
}  // namespace kavro::server
