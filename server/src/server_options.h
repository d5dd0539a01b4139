#pragma once
// What the service is told on its command line, with defaults under which
// `kavroferrow-server` alone serves a developer on this machine. Each option that sets
// a field here has its row in option_table.h.

#include "s3_client.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kavro::server {

// Unix seconds; tests replace it to move time without waiting.
using Clock = std::function<int64_t()>;

// How long a panel session lasts: it ends after `idleSeconds` without use, and
// `maxSeconds` after sign-in however much it is used.
struct SessionLifetimes {
  int64_t idleSeconds = 30 * 86400;
  int64_t maxSeconds = 90 * 86400;
};

// What one client may cost before a route sees its request.
struct ConnectionLimits {
  size_t maxHeaderBytes = 32 * 1024;  // request line and headers together
  size_t maxHeaderLines = 100;        // request line and headers together
  int64_t headerSeconds = 10;         // to send the request line and headers
  // A body must keep up this average rate after a grace period, so a part of 8 MiB may
  // take about four minutes and a stalled one holds its worker no longer.
  int64_t minBodyBytesPerSecond = 32 * 1024;
  int64_t bodyGraceSeconds = 10;
  // The same for answers: a reader that takes a part at a byte a second is dropped.
  int64_t minResponseBytesPerSecond = 32 * 1024;
  int64_t responseGraceSeconds = 10;
  int maxConnectionsPerAddress = 8;   // the rest get 503 at once; 0: no limit
  // Per network: an IPv4 /24 or an IPv6 /64, which one subscriber often holds whole.
  int maxConnectionsPerNetwork = 32;
  // Workers that part uploads and downloads, which may take minutes each, never take,
  // so the API and the page stay answered while every other worker moves a part.
  int reservedWorkers = 8;
  // Open connections all together; more get 503. Part transfers, which may take minutes
  // each, may hold all but `reservedConnections` of them, so the API and the page always
  // find one.
  int maxConnections = 4096;
  int reservedConnections = 512;
  // Memory that request bodies and answers on their way may hold all together; a body
  // beyond it waits in a file in the data folder, an answer beyond it is written by its
  // worker at the reader's pace.
  int64_t bufferBytes = int64_t(256) << 20;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8787;                   // 0: any free port
  std::filesystem::path dataDir;     // transfers, sessions, signing secret
  // "sqlite:<file>" or "postgresql://…"; empty: sqlite:<dataDir>/records.sqlite3
  std::string databaseUrl;
  // Where sealed parts live: the data folder (one service process), or an S3 bucket that
  // several processes sharing one PostgreSQL database may use.
  enum class Storage { disk, s3 };
  Storage storage = Storage::disk;
  S3Config s3;
  // The secret that signs part URLs; every process of one service needs the same.
  // Empty: <dataDir>/signing.key, made when missing.
  std::filesystem::path signingKeyFile;
  std::string publicBase;            // base of links and part URLs; empty: http://host:port
  int64_t partUrlTtlSeconds = 900;
  std::filesystem::path accountsFile;  // empty: nobody can sign in
  std::filesystem::path webDir = KAVRO_SERVER_WEB_DIR;
  int maxDevices = 5;                // signed-in devices per account
  int loginFailureLimit = 5;         // free failed logins per (account, address); see LoginThrottle
  int64_t loginLockSeconds = 900;    // the longest a throttled login waits
  // Peers whose X-Forwarded-For names the client (a reverse proxy on this machine); their
  // own address is not limited per connection, the proxy does that.
  std::vector<std::string> trustedProxies;
  SessionLifetimes sessions;
  int createLimitPerMinute = 30;     // transfers created per caller and minute; 4x per address
  int activePerAddress = 10;         // live anonymous transfers one client address may hold
  int64_t diskReserveBytes = 1LL << 30;  // free space creates may not eat into
  int64_t incompleteTtlSeconds = 86400;  // an upload never completed is deleted after this
  // Senders may create a transfer before they have its digest and bring the description
  // with the completion ("one-pass" in GET /v1/me).
  bool onePass = true;
  std::string latestVersion = "0.1.0";
  std::string latestBuild = "1";
  std::string updateUrl;             // empty: <public base>/update/KAVROFerrow-<version>.zip
  int64_t sweepIntervalSeconds = 60;
  // How long GET /readyz waits for the database and the part store to answer.
  int64_t readyDeadlineMs = 3000;
  // Workers are cheap while they wait, and each client address may hold
  // connections.maxConnectionsPerAddress of them: a few addresses must not hold them all.
  int threads = 64;
  ConnectionLimits connections;
  bool quiet = false;
  Clock clock;                       // empty: the system clock

  int64_t now() const;
};

// $XDG_DATA_HOME/kavroferrow-server, else ~/.local/share/kavroferrow-server.
std::filesystem::path defaultDataDir();
// Throws std::invalid_argument with a sentence that names the option at fault.
ServerOptions parseCommandLine(const std::vector<std::string>& args);
std::string usage();

}  // namespace kavro::server
