// The option table: each option the service takes, in the order --help lists them.

#include "server_options.h"

#include "client_address.h"
#include "option_table.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace kavro::server {

// Ties option names to fields of ServerOptions: a table row holds an option's texts together with
// small functions that write a given value into an options object and, in many rows, read it back
// as text. Text values and flags go through setText, numbers through setNumber with a min and max
// beside it. findOption searches the same table, so a new row is found by name without further
// code. Setters that dislike a value throw std::invalid_argument with a message naming the option.
// Apart from the table, now() gives whole seconds since the epoch and defaultDataDir() derives a
// folder from the environment.
int64_t ServerOptions::now() const {
  // A clock that is set replaces the system's completely, and its result is passed on unchanged,
  // so it has to count seconds since the epoch too. ServerContext::now() follows it, while S3Parts
  // signs its URLs by std::time and does not.
  if (clock) return clock();
  // The cast drops the fraction instead of rounding: 1700000000.9 s becomes 1700000000. This is
  // wall time, which can step backwards when the machine's clock is set.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only builds the path; it neither creates the folder nor looks whether it exists. XDG_DATA_HOME
// wins over HOME: with XDG_DATA_HOME=/data the result is /data/kavroferrow-server, with only
// HOME=/home/u it is /home/u/.local/share/kavroferrow-server.
std::filesystem::path defaultDataDir() {
  // getenv gives null for an unset variable, so the pointer is tested before its first character
  // is read. A variable set to nothing counts as unset; otherwise the path would be the relative
  // "kavroferrow-server" and the data would depend on the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "kavroferrow-server";
  // The same two tests as above: an empty HOME would give a relative ".local/share/..." path.
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local/share/kavroferrow-server";
  // There is no fallback to the working or a temporary folder. This function does not see the
  // options, so it throws even when --data-dir was given; ask for the default only when that
  // option is absent.
  throw std::invalid_argument("Neither XDG_DATA_HOME nor HOME is set; give --data-dir.");
}

namespace {

using K = OptionKind;
using S = Section;
using O = ServerOptions;
// Takes the full 64 bits, so callers pass int and int64_t fields alike without narrowing. Besides
// the current functions, latest-build uses it to store its number as text.
std::string number(int64_t n) { return std::to_string(n); }
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Designated initializers must keep the order in which Option declares its fields, and fields left
// out take their defaults. Number setters check nothing themselves: the casts to int rely on the
// row's min and max having been enforced first. Two rows store something other than what is typed:
// disk-reserve takes MiB and keeps bytes (512 becomes 512 << 20 = 536870912, and current shifts it
// back to 512), and two-pass-only clears onePass, so its current reports the opposite of the
// field.
const std::vector<Option>& optionTable() {
  // Built once, on the first call, and C++ makes that first call safe when several threads race
  // for it. The table then lives until the program ends and is const, which is what lets
  // findOption hand out pointers into it.
  static const std::vector<Option> table = {
      {.name = "config", .value = "FILE",
       .help = "read options from FILE first, one \"name = value\" a line\n"
               "(e.g. \"listen = 0.0.0.0:8787\", \"quiet = true\"; # comments);\n"
               "options on the command line override them"},
      {.name = "listen", .value = "HOST:PORT", .section = S::network,
       .help = "address to listen on (default {}; port 0 = any free port)",
       .setText = [](O& o, const std::string& v) {
         // The last colon splits the value, so an IPv6 host in brackets survives: in "[::1]:8787"
         // the split is at index 5, giving host "[::1]" and port 8787.
         auto colon = v.rfind(':');
         // npos means there is no port part ("localhost"), 0 means the host is empty (":8787");
         // both are refused before anything is stored.
         if (colon == std::string::npos || colon == 0)
           throw std::invalid_argument("--listen needs HOST:PORT, not \"" + v + "\".");
         // Brackets around an IPv6 host stay in the field, so current can join host and port again
         // into the form that was typed.
         o.host = v.substr(0, colon);
         // The bounds 0 to 65535 make the cast to int lossless. 0 is allowed on purpose: the
         // system then picks the port, which is why a base URL with the port in it can be known
         // only after binding.
         o.port = int(parseWholeNumber("--listen", v.substr(colon + 1), 0, 65535));
       },
       .current = [](const O& o) { return o.host + ":" + number(o.port); },
       .packaged = "127.0.0.1:8787"},
      {.name = "data-dir", .value = "DIR", .section = S::storage,
       .help = "where transfers, sessions and the signing secret live\n"
               "(default $XDG_DATA_HOME/kavroferrow-server or\n"
               "~/.local/share/kavroferrow-server)",
       .setText = [](O& o, const std::string& v) { o.dataDir = v; },
       .packaged = "/var/lib/kavroferrow-server"},
      {.name = "database", .value = "URL", .section = S::storage,
       .help = "where the records live: \"sqlite:FILE\" (default\n"
               "sqlite:DATA-DIR/records.sqlite3) or a PostgreSQL URI\n"
               "\"postgresql://USER@HOST:PORT/DB\" shared by several service\n"
               "processes (a password belongs in ~/.pgpass or PGPASSWORD, not\n"
               "on a command line others can read)",
       .setText = [](O& o, const std::string& v) {
         if (!startsWith(v, "sqlite:") && !startsWith(v, "postgresql://") && !startsWith(v, "postgres://"))
           throw std::invalid_argument("--database must begin with sqlite: or postgresql://.");
         // The prefix is kept in the stored value, since it is what tells an SQLite file from a
         // PostgreSQL server.
         o.databaseUrl = v;
       },
       .example = "postgresql://kavroferrow@db.example.org:5432/kavroferrow"},
      {.name = "storage", .value = "disk|s3", .section = S::storage,
       .help = "where sealed parts live: the data folder (default), or an\n"
               "S3-compatible bucket the app and the receiving page reach through\n"
               "presigned URLs (several processes may share it)",
       .setText = [](O& o, const std::string& v) {
         // An exact comparison: "S3" or "Disk" throws as well.
         if (v != "disk" && v != "s3") throw std::invalid_argument("--storage is disk or s3, not \"" + v + "\".");
         // With other words already refused, "not s3" can only mean disk. A third kind of storage
         // would need a change in the check above, in this choice and in current, which also
         // reports anything but s3 as "disk".
         o.storage = v == "s3" ? O::Storage::s3 : O::Storage::disk;
       },
       .current = [](const O& o) { return std::string(o.storage == O::Storage::s3 ? "s3" : "disk"); }},
      {.name = "s3-endpoint", .value = "URL", .section = S::storage,
       .help = "the store, e.g. https://s3.eu-west-1.amazonaws.com (default\n"
               "$AWS_ENDPOINT_URL_S3, else $AWS_ENDPOINT_URL)",
       .setText = [](O& o, const std::string& v) { o.s3.endpoint = v; },
       .example = "https://s3.eu-central-1.amazonaws.com"},
      {.name = "s3-region", .value = "NAME", .section = S::storage,
       .help = "its region (default $AWS_REGION, else us-east-1)",
       .setText = [](O& o, const std::string& v) { o.s3.region = v; },
       .example = "eu-central-1"},
      {.name = "s3-bucket", .value = "NAME", .section = S::storage, .help = "the bucket",
       .setText = [](O& o, const std::string& v) { o.s3.bucket = v; },
       .example = "kavroferrow-parts"},
      {.name = "s3-ca-file", .value = "FILE", .section = S::storage,
       .help = "CA certificates (PEM) that the https store's certificate is\n"
               "checked against (default: the system's)",
       .setText = [](O& o, const std::string& v) { o.s3.caFile = v; },
       .example = "/etc/kavroferrow-server/store-ca.pem"},
      {.name = "s3-access-key", .value = "ID", .section = S::secrets, .help = "(default $AWS_ACCESS_KEY_ID)",
       .setText = [](O& o, const std::string& v) { o.s3.accessKey = v; }},
      {.name = "s3-secret-key", .value = "SECRET", .section = S::secrets,
       .help = "(default $AWS_SECRET_ACCESS_KEY; keep it in the configuration\n"
               "file or the environment, not on a command line others can read)",
       .setText = [](O& o, const std::string& v) { o.s3.secretKey = v; }},
      {.name = "signing-key", .value = "FILE", .section = S::storage,
       .help = "the secret that signs part URLs (default DATA-DIR/signing.key,\n"
               "made when missing); every process of one service needs the same",
       .setText = [](O& o, const std::string& v) { o.signingKeyFile = v; },
       .example = "/var/lib/kavroferrow-server/signing.key"},
      {.name = "public-url", .value = "URL", .section = S::network,
       .help = "base of share links and part URLs as clients reach this\n"
               "service (default http://HOST:PORT)",
       .setText = [](O& o, const std::string& v) {
         // A host without a scheme, such as "send.example.org", is refused, because the text
         // becomes the front of complete links.
         if (!startsWith(v, "http://") && !startsWith(v, "https://"))
           throw std::invalid_argument("--public-url must begin with http:// or https://.");
         o.publicBase = v;
         while (!o.publicBase.empty() && o.publicBase.back() == '/') o.publicBase.pop_back();
       },
       .example = "https://send.example.org"},
      {.name = "part-url-ttl", .kind = K::number, .value = "SECONDS", .section = S::limits,
       .help = "lifetime of a presigned part URL (default {})",
       .setNumber = [](O& o, int64_t n) { o.partUrlTtlSeconds = n; }, .min = 1, .max = 7 * 86400,
       .current = [](const O& o) { return number(o.partUrlTtlSeconds); }},
      {.name = "accounts", .value = "FILE", .section = S::accounts,
       .help = "JSON list of accounts [{\"email\",\"passwordHash\",\"plan\"}], plan\n"
               "\"free\" or \"plus\"; without it nobody can sign in",
       .setText = [](O& o, const std::string& v) { o.accountsFile = v; },
       .example = "/var/lib/kavroferrow-server/accounts.json"},
      {.name = "hash-password", .kind = K::flag,
       .help = "read a password on standard input, print its \"passwordHash\""},
      {.name = "max-devices", .kind = K::number, .value = "N", .section = S::accounts,
       .help = "devices one account may be signed in on (default {})",
       .setNumber = [](O& o, int64_t n) { o.maxDevices = int(n); }, .min = 1, .max = 1000,
       .current = [](const O& o) { return number(o.maxDevices); }},
      {.name = "login-failures", .kind = K::number, .value = "N", .section = S::accounts,
       .help = "failed sign-ins one address may make at one account before each\n"
               "next one waits, doubling from 1 s (default {}; an address has 4x as\n"
               "many over all accounts)",
       .setNumber = [](O& o, int64_t n) { o.loginFailureLimit = int(n); }, .min = 1, .max = 1000,
       .current = [](const O& o) { return number(o.loginFailureLimit); }},
      {.name = "login-max-wait", .kind = K::number, .value = "SECONDS", .section = S::accounts,
       .help = "the longest such wait (default {})",
       .setNumber = [](O& o, int64_t n) { o.loginLockSeconds = n; }, .min = 1, .max = 86400,
       .current = [](const O& o) { return number(o.loginLockSeconds); }},
      {.name = "session-idle", .kind = K::number, .value = "SECONDS", .section = S::accounts,
       .help = "a panel session ends after this long unused (default {}, {days} days)",
       .setNumber = [](O& o, int64_t n) { o.sessions.idleSeconds = n; }, .min = 60, .max = 10LL * 365 * 86400,
       .current = [](const O& o) { return number(o.sessions.idleSeconds); }},
      {.name = "session-lifetime", .kind = K::number, .value = "SECONDS", .section = S::accounts,
       .help = "and this long after sign-in however used (default {}, {days} days)",
       .setNumber = [](O& o, int64_t n) { o.sessions.maxSeconds = n; }, .min = 60, .max = 10LL * 365 * 86400,
       .current = [](const O& o) { return number(o.sessions.maxSeconds); }},
      {.name = "create-limit", .kind = K::number, .value = "N", .section = S::limits,
       .help = "transfers one caller may create per minute (default {}); one client\n"
               "address may create four times as many without an account",
       .setNumber = [](O& o, int64_t n) { o.createLimitPerMinute = int(n); }, .min = 1, .max = 100000,
       .current = [](const O& o) { return number(o.createLimitPerMinute); }},
      {.name = "active-per-address", .kind = K::number, .value = "N", .section = S::limits,
       .help = "live transfers created without an account that one client address\n"
               "may hold, whatever device ids it gives (default {})",
       .setNumber = [](O& o, int64_t n) { o.activePerAddress = int(n); }, .min = 1, .max = 100000,
       .current = [](const O& o) { return number(o.activePerAddress); }},
      {.name = "disk-reserve", .kind = K::number, .value = "MIB", .section = S::limits,
       .help = "free disk space new transfers may not eat into; below it creates\n"
               "get 507 (default {})",
       .setNumber = [](O& o, int64_t n) { o.diskReserveBytes = n << 20; }, .min = 0, .max = int64_t(1) << 30,
       .current = [](const O& o) { return number(o.diskReserveBytes >> 20); }},
      {.name = "incomplete-ttl", .kind = K::number, .value = "SECONDS", .section = S::limits,
       .help = "an upload not completed within this is deleted (default {})",
       .setNumber = [](O& o, int64_t n) { o.incompleteTtlSeconds = n; }, .min = 60, .max = 30LL * 86400,
       .current = [](const O& o) { return number(o.incompleteTtlSeconds); }},
      {.name = "two-pass-only", .kind = K::flag, .section = S::limits,
       .help = "senders hash each file before they create its transfer and send it\n"
               "(a second read); the one-pass send, whose description comes with\n"
               "the completion, is not offered",
       .setText = [](O& o, const std::string&) { o.onePass = false; },
       .current = [](const O& o) { return std::string(o.onePass ? "false" : "true"); }},
      {.name = "latest-version", .value = "X.Y.Z", .section = S::updates,
       .help = "version offered by the update feed (default {})",
       .setText = [](O& o, const std::string& v) { o.latestVersion = v; },
       .current = [](const O& o) { return o.latestVersion; }},
      {.name = "latest-build", .kind = K::number, .value = "N", .section = S::updates,
       .help = "build number offered by the update feed (default {})",
       .setNumber = [](O& o, int64_t n) { o.latestBuild = number(n); }, .min = 0, .max = 1'000'000'000,
       .current = [](const O& o) { return o.latestBuild; }},
      {.name = "update-url", .value = "URL", .section = S::updates, .help = "download URL in the update feed",
       .setText = [](O& o, const std::string& v) { o.updateUrl = v; },
       .example = "https://send.example.org/update/KAVROFerrow-0.1.0.zip"},
      {.name = "web-dir", .value = "DIR", .section = S::storage,
       .help = "folder of the receiving page (default: the source tree's server/web)",
       .setText = [](O& o, const std::string& v) { o.webDir = v; },
       .packaged = "/usr/share/kavroferrow-server/web"},
      {.name = "threads", .kind = K::number, .value = "N", .section = S::network,
       .help = "request threads (default {})",
       .setNumber = [](O& o, int64_t n) { o.threads = int(n); }, .min = 4, .max = 256,
       .current = [](const O& o) { return number(o.threads); }},
      {.name = "max-connections-per-address", .kind = K::number, .value = "N", .section = S::network,
       .help = "connections one client address may have served at once; more\n"
               "get 503 (default {}; 0: no limit, e.g. behind a reverse proxy that\n"
               "limits them itself)",
       .setNumber = [](O& o, int64_t n) { o.connections.maxConnectionsPerAddress = int(n); }, .min = 0,
       .max = 100000,
       .current = [](const O& o) { return number(o.connections.maxConnectionsPerAddress); }},
      {.name = "max-connections", .kind = K::number, .value = "N", .section = S::network,
       .help = "connections open at once, all together; more get 503 (default {})",
       .setNumber = [](O& o, int64_t n) { o.connections.maxConnections = int(n); }, .min = 16, .max = 1'000'000,
       .current = [](const O& o) { return number(o.connections.maxConnections); }},
      {.name = "reserved-connections", .kind = K::number, .value = "N", .section = S::network,
       .help = "of them, those part transfers may not take, kept for the API\n"
               "and the page (default {})",
       .setNumber = [](O& o, int64_t n) { o.connections.reservedConnections = int(n); }, .min = 0, .max = 1'000'000,
       .current = [](const O& o) { return number(o.connections.reservedConnections); }},
      {.name = "trust-proxy", .value = "ADDRESS", .section = S::network,
       .help = "a reverse proxy on this address (e.g. 127.0.0.1) names the client\n"
               "in X-Forwarded-For; repeat for more. Nobody else's is believed",
       .setText = [](O& o, const std::string& v) {
         // The value is looked up in a list holding only itself, so a failure says that its form
         // is not an address, not that it is missing from some list.
         if (!isListedAddress(v, {v})) throw std::invalid_argument("--trust-proxy needs an IP address, not \"" + v + "\".");
         o.trustedProxies.push_back(v);
       },
       .example = "127.0.0.1"},
      {.name = "quiet", .kind = K::flag, .section = S::network, .help = "no request log",
       .setText = [](O& o, const std::string&) { o.quiet = true; },
       .current = [](const O& o) { return std::string(o.quiet ? "true" : "false"); }},
      {.name = "help", .kind = K::flag, .help = "this text"},
      {.name = "version", .kind = K::flag, .help = "the version of this service"},
  };
  // Returned by reference, so callers share the one table instead of copying its rows.
  return table;
}

// The name is the table's own spelling, "listen" and not "--listen", and must match in full;
// abbreviations find nothing. A row that is found may still have no setter: config, hash-password,
// help and version leave both out, so a caller has to deal with these before it applies a value.
const Option* findOption(std::string_view name) {
  // A plain scan in table order. The first match wins, so a second row with the same name would
  // never be reached; keep names unique.
  for (const Option& option : optionTable())
    if (option.name == name) return &option;
  // Null is the only sign of an unknown name, as nothing is thrown here; callers must test for it
  // before using the row.
  return nullptr;
}

}  // namespace kavro::server
