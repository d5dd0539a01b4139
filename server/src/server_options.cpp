#include "server_options.h"

#include "client_address.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kavro::server {

int64_t ServerOptions::now() const {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::filesystem::path defaultDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "kavroferrow-server";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local/share/kavroferrow-server";
  throw std::invalid_argument("Neither XDG_DATA_HOME nor HOME is set; give --data-dir.");
}

std::string usage() {
  return R"(Usage: kavroferrow-server [options]

The KAVROFerrow reference transfer service: transfer API, presigned part storage,
account panel, update feed and the receiving page, stored on the local disk.

  --config FILE            read options from FILE first, one "name = value" a line
                           (e.g. "listen = 0.0.0.0:8787", "quiet = true"; # comments);
                           options on the command line override them
  --listen HOST:PORT       address to listen on (default 127.0.0.1:8787; port 0 = any free port)
  --data-dir DIR           where transfers, sessions and the signing secret live
                           (default $XDG_DATA_HOME/kavroferrow-server or
                           ~/.local/share/kavroferrow-server)
  --database URL           where the records live: "sqlite:FILE" (default
                           sqlite:DATA-DIR/records.sqlite3) or a PostgreSQL URI
                           "postgresql://USER@HOST:PORT/DB" shared by several service
                           processes (a password belongs in ~/.pgpass or PGPASSWORD, not
                           on a command line others can read)
  --storage disk|s3        where sealed parts live: the data folder (default), or an
                           S3-compatible bucket the app and the receiving page reach through
                           presigned URLs (several processes may share it)
  --s3-endpoint URL        the store, e.g. https://s3.eu-west-1.amazonaws.com (default
                           $AWS_ENDPOINT_URL_S3, else $AWS_ENDPOINT_URL)
  --s3-region NAME         its region (default $AWS_REGION, else us-east-1)
  --s3-bucket NAME         the bucket
  --s3-ca-file FILE        CA certificates (PEM) that the https store's certificate is
                           checked against (default: the system's)
  --s3-access-key ID       (default $AWS_ACCESS_KEY_ID)
  --s3-secret-key SECRET   (default $AWS_SECRET_ACCESS_KEY; keep it in the configuration
                           file or the environment, not on a command line others can read)
  --signing-key FILE       the secret that signs part URLs (default DATA-DIR/signing.key,
                           made when missing); every process of one service needs the same
  --public-url URL         base of share links and part URLs as clients reach this
                           service (default http://HOST:PORT)
  --part-url-ttl SECONDS   lifetime of a presigned part URL (default 900)
  --accounts FILE          JSON list of accounts [{"email","passwordHash","plan"}], plan
                           "free" or "plus"; without it nobody can sign in
  --hash-password          read a password on standard input, print its "passwordHash"
  --max-devices N          devices one account may be signed in on (default 5)
  --login-failures N       failed sign-ins one address may make at one account before each
                           next one waits, doubling from 1 s (default 5; an address has 4x as
                           many over all accounts)
  --login-max-wait SECONDS the longest such wait (default 900)
  --session-idle SECONDS   a panel session ends after this long unused (default 2592000, 30 days)
  --session-lifetime SECONDS
                           and this long after sign-in however used (default 7776000, 90 days)
  --create-limit N         transfers one caller may create per minute (default 30); one client
                           address may create four times as many without an account
  --active-per-address N   live transfers created without an account that one client address
                           may hold, whatever device ids it gives (default 10)
  --disk-reserve MIB       free disk space new transfers may not eat into; below it creates
                           get 507 (default 1024)
  --incomplete-ttl SECONDS an upload not completed within this is deleted (default 86400)
  --latest-version X.Y.Z   version offered by the update feed (default 0.1.0)
  --latest-build N         build number offered by the update feed (default 1)
  --update-url URL         download URL in the update feed
  --web-dir DIR            folder of the receiving page (default: the source tree's server/web)
  --threads N              request threads (default 64)
  --max-connections-per-address N
                           connections one client address may have served at once; more
                           get 503 (default 8; 0: no limit, e.g. behind a reverse proxy that
                           limits them itself)
  --trust-proxy ADDRESS    a reverse proxy on this address (e.g. 127.0.0.1) names the client
                           in X-Forwarded-For; repeat for more. Nobody else's is believed
  --quiet                  no request log
  --help                   this text
  --version                the version of this service
)";
}

namespace {

int64_t parseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max) {
  size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || value < min || value > max)
    throw std::invalid_argument(option + " needs a whole number from " + std::to_string(min) +
                                " to " + std::to_string(max) + ", not \"" + text + "\".");
  return value;
}

// The options in a configuration file, as the command line would give them.
std::vector<std::string> configFileArguments(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in)
    throw std::invalid_argument("Cannot read the configuration file " + file.string() +
                                "; check that it exists and that this user may read it.");
  auto trim = [](std::string text) {
    const char* space = " \t\r";
    text.erase(0, text.find_first_not_of(space));
    text.erase(text.find_last_not_of(space) + 1);
    return text;
  };
  std::vector<std::string> args;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto equals = line.find('=');
    std::string name = trim(line.substr(0, equals));
    std::string value = equals == std::string::npos ? "" : trim(line.substr(equals + 1));
    if (equals == std::string::npos || name.empty() || name == "config" || name == "help" ||
        name == "version")
      throw std::invalid_argument(file.string() + " line " + std::to_string(number) +
                                  ": write an option as \"name = value\", e.g. \"listen = "
                                  "127.0.0.1:8787\".");
    if (name == "quiet") {
      if (value != "true" && value != "false")
        throw std::invalid_argument(file.string() + " line " + std::to_string(number) +
                                    ": quiet is true or false.");
      if (value == "true") args.push_back("--quiet");
      continue;
    }
    args.push_back("--" + name);
    args.push_back(value);
  }
  return args;
}

void applyOptions(const std::vector<std::string>& args, ServerOptions& options, bool& dataDirGiven) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(option + " needs a value.");
      return args[++i];
    };
    if (option == "--listen") {
      std::string v = value();
      auto colon = v.rfind(':');
      if (colon == std::string::npos || colon == 0)
        throw std::invalid_argument("--listen needs HOST:PORT, not \"" + v + "\".");
      options.host = v.substr(0, colon);
      options.port = int(parseInteger("--listen", v.substr(colon + 1), 0, 65535));
    } else if (option == "--data-dir") {
      options.dataDir = value();
      dataDirGiven = true;
    } else if (option == "--database") {
      options.databaseUrl = value();
      if (options.databaseUrl.rfind("sqlite:", 0) != 0 && options.databaseUrl.rfind("postgresql://", 0) != 0 &&
          options.databaseUrl.rfind("postgres://", 0) != 0)
        throw std::invalid_argument("--database must begin with sqlite: or postgresql://.");
    } else if (option == "--storage") {
      std::string v = value();
      if (v != "disk" && v != "s3") throw std::invalid_argument("--storage is disk or s3, not \"" + v + "\".");
      options.storage = v == "s3" ? ServerOptions::Storage::s3 : ServerOptions::Storage::disk;
    } else if (option == "--s3-endpoint") {
      options.s3.endpoint = value();
    } else if (option == "--s3-ca-file") {
      options.s3.caFile = value();
    } else if (option == "--s3-region") {
      options.s3.region = value();
    } else if (option == "--s3-bucket") {
      options.s3.bucket = value();
    } else if (option == "--s3-access-key") {
      options.s3.accessKey = value();
    } else if (option == "--s3-secret-key") {
      options.s3.secretKey = value();
    } else if (option == "--signing-key") {
      options.signingKeyFile = value();
    } else if (option == "--public-url") {
      options.publicBase = value();
      if (options.publicBase.rfind("http://", 0) != 0 && options.publicBase.rfind("https://", 0) != 0)
        throw std::invalid_argument("--public-url must begin with http:// or https://.");
      while (!options.publicBase.empty() && options.publicBase.back() == '/') options.publicBase.pop_back();
    } else if (option == "--part-url-ttl") {
      options.partUrlTtlSeconds = parseInteger(option, value(), 1, 7 * 86400);
    } else if (option == "--accounts") {
      options.accountsFile = value();
    } else if (option == "--max-devices") {
      options.maxDevices = int(parseInteger(option, value(), 1, 1000));
    } else if (option == "--login-failures") {
      options.loginFailureLimit = int(parseInteger(option, value(), 1, 1000));
    } else if (option == "--login-max-wait") {
      options.loginLockSeconds = parseInteger(option, value(), 1, 86400);
    } else if (option == "--session-idle") {
      options.sessions.idleSeconds = parseInteger(option, value(), 60, 10LL * 365 * 86400);
    } else if (option == "--session-lifetime") {
      options.sessions.maxSeconds = parseInteger(option, value(), 60, 10LL * 365 * 86400);
    } else if (option == "--create-limit") {
      options.createLimitPerMinute = int(parseInteger(option, value(), 1, 100000));
    } else if (option == "--active-per-address") {
      options.activePerAddress = int(parseInteger(option, value(), 1, 100000));
    } else if (option == "--disk-reserve") {
      options.diskReserveBytes = parseInteger(option, value(), 0, int64_t(1) << 30) << 20;
    } else if (option == "--incomplete-ttl") {
      options.incompleteTtlSeconds = parseInteger(option, value(), 60, 30LL * 86400);
    } else if (option == "--trust-proxy") {
      std::string address = value();
      if (!isListedAddress(address, {address}))
        throw std::invalid_argument("--trust-proxy needs an IP address, not \"" + address + "\".");
      options.trustedProxies.push_back(address);
    } else if (option == "--latest-version") {
      options.latestVersion = value();
    } else if (option == "--latest-build") {
      options.latestBuild = std::to_string(parseInteger(option, value(), 0, 1'000'000'000));
    } else if (option == "--update-url") {
      options.updateUrl = value();
    } else if (option == "--web-dir") {
      options.webDir = value();
    } else if (option == "--threads") {
      options.threads = int(parseInteger(option, value(), 4, 256));
    } else if (option == "--max-connections-per-address") {
      options.connections.maxConnectionsPerAddress = int(parseInteger(option, value(), 0, 100000));
    } else if (option == "--quiet") {
      options.quiet = true;
    } else if (option == "--config") {
      value();  // read before the rest, in parseCommandLine
    } else {
      throw std::invalid_argument("Unknown option \"" + option + "\"; see --help.");
    }
  }
}

}  // namespace

ServerOptions parseCommandLine(const std::vector<std::string>& args) {
  ServerOptions options;
  bool dataDirGiven = false;
  // The file's options first, so those on the command line override them.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--config") continue;
    if (i + 1 >= args.size()) throw std::invalid_argument("--config needs a value.");
    const std::filesystem::path file = args[i + 1];
    try {
      applyOptions(configFileArguments(file), options, dataDirGiven);
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      if (what.rfind(file.string(), 0) == 0 || what.rfind("Cannot read", 0) == 0) throw;
      throw std::invalid_argument("In " + file.string() + ": " + what);
    }
    break;
  }
  applyOptions(args, options, dataDirGiven);
  if (!dataDirGiven) options.dataDir = defaultDataDir();
  if (options.storage == ServerOptions::Storage::s3) {
    auto fromEnvironment = [](std::string& value, std::initializer_list<const char*> names) {
      for (const char* name : names)
        if (const char* v = std::getenv(name); value.empty() && v && *v) value = v;
    };
    S3Config& s3 = options.s3;
    fromEnvironment(s3.endpoint, {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"});
    fromEnvironment(s3.region, {"AWS_REGION", "AWS_DEFAULT_REGION"});
    fromEnvironment(s3.accessKey, {"AWS_ACCESS_KEY_ID"});
    fromEnvironment(s3.secretKey, {"AWS_SECRET_ACCESS_KEY"});
    if (s3.region.empty()) s3.region = "us-east-1";
    if (s3.endpoint.empty()) throw std::invalid_argument("--storage s3 needs --s3-endpoint (or AWS_ENDPOINT_URL_S3).");
    if (s3.bucket.empty()) throw std::invalid_argument("--storage s3 needs --s3-bucket.");
    if (s3.accessKey.empty() || s3.secretKey.empty())
      throw std::invalid_argument(
          "--storage s3 needs the store's keys: s3-access-key and s3-secret-key in the configuration file, or "
          "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.");
    if (std::error_code ec; !s3.caFile.empty() && !std::filesystem::is_regular_file(s3.caFile, ec))
      throw std::invalid_argument("--s3-ca-file names " + s3.caFile + ", which is not a readable file.");
  }
  return options;
}

}  // namespace kavro::server
