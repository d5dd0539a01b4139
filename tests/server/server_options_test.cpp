// The service's options as an operator gives them: command lines and configuration files in,
// the options or the sentence that refuses them out; and the files that list the options
// (the packaged configuration, the man page, server/README.md) against the option table.

#include "option_table.h"
#include "server_options.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kavro::server {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServerOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kavro-options-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    config_ = dir_ / "server.conf";
    // What the environment would add must not decide a case; the suite's other tests,
    // in the same process, get it back.
    for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL", "AWS_REGION", "AWS_DEFAULT_REGION",
                             "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "XDG_DATA_HOME"}) {
      if (const char* value = ::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // The command line (words between spaces, FILE the configuration file's path) with the
  // file holding `file`, if any.
  ServerOptions parse(const std::string& commandLine, const char* file) {
    if (file) std::ofstream(config_) << file;
    std::vector<std::string> args;
    std::istringstream words(commandLine);
    for (std::string word; words >> word;) args.push_back(word == "FILE" ? config_.string() : word);
    return parseCommandLine(args);
  }
  std::string withPath(std::string text) const {
    for (auto at = text.find("FILE"); at != std::string::npos; at = text.find("FILE", at))
      text.replace(at, 4, config_.string());
    return text;
  }

  std::filesystem::path dir_, config_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

TEST_F(ServerOptionsTest, ReadsTheCommandLineAndTheFile) {
  using Got = std::function<std::string(const ServerOptions&)>;
  const Got address = [](const ServerOptions& o) { return o.host + " " + std::to_string(o.port); };
  struct Row {
    const char* commandLine;
    const char* file;  // null: none written
    Got got;
    std::string want;
  };
  const Row rows[] = {
      {"", nullptr, address, "127.0.0.1 8787"},
      {"", nullptr, [](const ServerOptions& o) { return o.dataDir.filename().string(); }, "kavroferrow-server"},
      {"--data-dir /srv/ferrow", nullptr, [](const ServerOptions& o) { return o.dataDir.string(); }, "/srv/ferrow"},
      {"--listen 0.0.0.0:9000", nullptr, address, "0.0.0.0 9000"},
      {"--listen [::1]:0", nullptr, address, "[::1] 0"},
      {"--public-url https://send.example.org//", nullptr, [](const ServerOptions& o) { return o.publicBase; },
       "https://send.example.org"},
      {"--disk-reserve 3", nullptr, [](const ServerOptions& o) { return std::to_string(o.diskReserveBytes); },
       "3145728"},
      {"--latest-build 007", nullptr, [](const ServerOptions& o) { return o.latestBuild; }, "7"},
      {"--trust-proxy 127.0.0.1 --trust-proxy ::1", nullptr,
       [](const ServerOptions& o) { return joined(o.trustedProxies); }, "127.0.0.1,::1"},
      {"--session-idle 60 --session-lifetime 120", nullptr,
       [](const ServerOptions& o) {
         return std::to_string(o.sessions.idleSeconds) + " " + std::to_string(o.sessions.maxSeconds);
       },
       "60 120"},
      {"--max-connections-per-address 0 --threads 4", nullptr,
       [](const ServerOptions& o) {
         return std::to_string(o.connections.maxConnectionsPerAddress) + " " + std::to_string(o.threads);
       },
       "0 4"},
      {"--storage s3 --s3-endpoint http://127.0.0.1:7480 --s3-bucket parts --s3-access-key a --s3-secret-key s",
       nullptr,
       [](const ServerOptions& o) { return o.s3.endpoint + " " + o.s3.region + " " + o.s3.bucket; },
       "http://127.0.0.1:7480 us-east-1 parts"},
      // A file: comments, blank lines and spaces around names and values.
      {"--config FILE", "# the service\n\n  listen =  0.0.0.0:1 \nquiet = true\n\tthreads=16\r\n",
       [](const ServerOptions& o) {
         return o.host + " " + std::to_string(o.port) + " " + std::to_string(o.quiet) + " " +
                std::to_string(o.threads);
       },
       "0.0.0.0 1 1 16"},
      {"--config FILE", "quiet = false\n", [](const ServerOptions& o) { return std::to_string(o.quiet); }, "0"},
      // The command line overrides the file, wherever --config stands on it.
      {"--config FILE --listen 127.0.0.1:2", "listen = 0.0.0.0:1\ncreate-limit = 5\n",
       [](const ServerOptions& o) { return o.host + " " + std::to_string(o.port) + " " +
                                           std::to_string(o.createLimitPerMinute); },
       "127.0.0.1 2 5"},
      {"--threads 8 --config FILE", "threads = 16\n", [](const ServerOptions& o) { return std::to_string(o.threads); },
       "8"},
      {"--trust-proxy ::1 --config FILE", "trust-proxy = 10.0.0.1\n",
       [](const ServerOptions& o) { return joined(o.trustedProxies); }, "10.0.0.1,::1"},
  };
  for (const Row& row : rows) {
    try {
      EXPECT_EQ(row.got(parse(row.commandLine, row.file)), row.want) << row.commandLine;
    } catch (const std::exception& e) {
      ADD_FAILURE() << row.commandLine << ": " << e.what();
    }
  }
}

TEST_F(ServerOptionsTest, RefusesWithASentenceNamingTheFault) {
  struct Row {
    const char* commandLine;
    const char* file;
    const char* said;  // FILE: the configuration file's path
  };
  const Row rows[] = {
      {"--colour blue", nullptr, "Unknown option \"--colour\"; see --help."},
      {"listen", nullptr, "Unknown option \"listen\"; see --help."},
      {"--threads", nullptr, "--threads needs a value."},
      {"--threads many", nullptr, "--threads needs a whole number from 4 to 256, not \"many\"."},
      {"--threads 12x", nullptr, "--threads needs a whole number from 4 to 256, not \"12x\"."},
      {"--threads 3", nullptr, "--threads needs a whole number from 4 to 256, not \"3\"."},
      {"--disk-reserve -1", nullptr, "--disk-reserve needs a whole number from 0 to 1073741824, not \"-1\"."},
      {"--listen 8787", nullptr, "--listen needs HOST:PORT, not \"8787\"."},
      {"--listen localhost:65536", nullptr, "--listen needs a whole number from 0 to 65535, not \"65536\"."},
      {"--storage tape", nullptr, "--storage is disk or s3, not \"tape\"."},
      {"--database mysql://db/ferrow", nullptr, "--database must begin with sqlite: or postgresql://."},
      {"--public-url send.example.org", nullptr, "--public-url must begin with http:// or https://."},
      {"--trust-proxy proxy.local", nullptr, "--trust-proxy needs an IP address, not \"proxy.local\"."},
      {"--storage s3", nullptr, "--storage s3 needs --s3-endpoint (or AWS_ENDPOINT_URL_S3)."},
      {"--storage s3 --s3-endpoint http://127.0.0.1:7480", nullptr, "--storage s3 needs --s3-bucket."},
      {"--storage s3 --s3-endpoint http://127.0.0.1:7480 --s3-bucket parts --s3-access-key a", nullptr,
       "--storage s3 needs the store's keys: s3-access-key and s3-secret-key in the configuration file, or "
       "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY."},
      {"--config", nullptr, "--config needs a value."},
      {"--config /nonexistent/server.conf", nullptr,
       "Cannot read the configuration file /nonexistent/server.conf; check that it exists and that this user may "
       "read it."},
      {"--config FILE", "listen 127.0.0.1:1\n",
       "FILE line 1: write an option as \"name = value\", e.g. \"listen = 127.0.0.1:8787\"."},
      {"--config FILE", "# options\n\nversion = 2\n",
       "FILE line 3: write an option as \"name = value\", e.g. \"listen = 127.0.0.1:8787\"."},
      {"--config FILE", "= 5\n", "FILE line 1: write an option as \"name = value\", e.g. \"listen = 127.0.0.1:8787\"."},
      {"--config FILE", "quiet = yes\n", "FILE line 1: quiet is true or false."},
      {"--config FILE", "threads = 2\n", "In FILE: --threads needs a whole number from 4 to 256, not \"2\"."},
      {"--config FILE", "threads =\n", "In FILE: --threads needs a whole number from 4 to 256, not \"\"."},
      {"--config FILE", "colour = blue\n", "In FILE: Unknown option \"--colour\"; see --help."},
      // The file is read first, so its fault is told even where the command line has its own.
      {"--colour blue --config FILE", "max-devices = 0\n",
       "In FILE: --max-devices needs a whole number from 1 to 1000, not \"0\"."},
  };
  for (const Row& row : rows) {
    try {
      parse(row.commandLine, row.file);
      ADD_FAILURE() << row.commandLine << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), withPath(row.said)) << row.commandLine;
    }
  }
}

// Each option's default, written in a file, reads back as itself: it lies within the
// option's range, and its setter and its shown value agree (--disk-reserve's MiB, say).
TEST_F(ServerOptionsTest, EachDefaultReadsBackAsItself) {
  const ServerOptions defaults;
  for (const Option& option : optionTable()) {
    if (!option.current || option.section == Section::commandLine) continue;
    const std::string name(option.name), value = option.current(defaults);
    try {
      EXPECT_EQ(option.current(parse("--config FILE", (name + " = " + value + "\n").c_str())), value) << name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << " = " << value << ": " << e.what();
    }
  }
  EXPECT_FALSE(std::regex_search(usage(), std::regex(R"(\{[a-z]*\})"))) << "a default left unfilled:\n" << usage();
}

// The packaged file is what the table makes of it, and the service takes it whole, and
// each line it shows commented out once uncommented. It is kept in the tree and checked
// here rather than made at build time: it is a conffile, whose every change dpkg puts
// before the administrators who edited theirs, so each change is one a reviewer reads.
TEST_F(ServerOptionsTest, PackagedConfigurationIsTheTables) {
  const std::filesystem::path packaged = KAVRO_PACKAGING_DIR "/server.conf";
  const std::string made = packagedConfigFile();
  if (readFile(packaged) != made) {
    const auto fresh = std::filesystem::path(KAVRO_TEST_OUTPUT_DIR) / "server.conf";
    std::ofstream(fresh) << made;
    ADD_FAILURE() << packaged << " is not what the option table makes; bring it up to date with\n  cp "
                  << fresh << " " << packaged;
  }
  const ServerOptions options = parse("--config " + packaged.string(), nullptr);
  EXPECT_EQ(options.dataDir, "/var/lib/kavroferrow-server");
  EXPECT_EQ(options.webDir, "/usr/share/kavroferrow-server/web");
  const std::regex shown(R"(^#([a-z0-9-]+ = .*)$)", std::regex::multiline);
  int lines = 0;
  for (std::sregex_iterator it(made.begin(), made.end(), shown), end; it != end; ++it, ++lines) {
    try {
      parse("--config FILE", ((*it)[1].str() + "\n").c_str());
    } catch (const std::exception& e) {
      ADD_FAILURE() << (*it)[1].str() << ": " << e.what();
    }
  }
  EXPECT_GT(lines, 20);
}

// The options a document tells of, each "--name" once.
using Told = std::set<std::string>;

// The man page: the option headings of OPTIONS, "*--name* _VALUE_, *--other*", their
// descriptions indented below.
Told readManPage(const std::string& text) {
  Told told;
  const size_t from = text.find("\n# OPTIONS\n");
  std::istringstream section(text.substr(from, text.find("\n# ", from + 1) - from));
  const std::regex option(R"(\*--([a-z0-9-]+)\*)");
  for (std::string line; std::getline(section, line);)
    if (line.rfind("*--", 0) == 0)
      for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end; ++it) told.insert((*it)[1]);
  return told;
}

// server/README.md: the first column of the options table, "| `--name VALUE`, `--other` |".
Told readReadme(const std::string& text) {
  Told told;
  std::istringstream lines(text);
  const std::regex option(R"(`--([a-z0-9-]+))");
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| `--", 0) != 0) continue;
    const std::string first = line.substr(0, line.find(" | ", 2));
    for (std::sregex_iterator it(first.begin(), first.end(), option), end; it != end; ++it) told.insert((*it)[1]);
  }
  return told;
}

std::string disagreements(const std::string& file, const Told& told) {
  Told names;
  std::string said;
  for (const Option& option : optionTable()) {
    names.emplace(option.name);
    if (!told.contains(std::string(option.name))) said += file + " does not tell of --" + std::string(option.name) + "\n";
  }
  for (const std::string& name : told)
    if (!names.contains(name)) said += file + " tells of --" + name + ", which the service does not take\n";
  return said;
}

struct Document {
  const char* file;
  std::filesystem::path path;
  Told (*read)(const std::string&);
};
const Document kDocuments[] = {
    {"man/kavroferrow-server.8.scd", KAVRO_PACKAGING_DIR "/man/kavroferrow-server.8.scd", readManPage},
    {"server/README.md", KAVRO_SOURCE_DIR "/server/README.md", readReadme},
};

TEST(ServerOptionDocuments, EachTellsOfEveryOptionAndNoOther) {
  for (const Document& document : kDocuments)
    EXPECT_EQ(disagreements(document.file, document.read(readFile(document.path))), "");
}

// The readers see an option go missing or one the service lacks: each document with one
// edit, and what must be said of it.
TEST(ServerOptionDocuments, ADocumentBehindTheTableIsNamed) {
  struct Row {
    size_t document;
    const char* from;
    const char* to;
    const char* said;
  };
  const Row rows[] = {
      {0, "*--trust-proxy* _ADDRESS_", "*--trust-proxies* _ADDRESS_",
       "man/kavroferrow-server.8.scd does not tell of --trust-proxy\n"
       "man/kavroferrow-server.8.scd tells of --trust-proxies, which the service does not take\n"},
      {0, ", *--s3-bucket* _NAME_", "", "man/kavroferrow-server.8.scd does not tell of --s3-bucket\n"},
      {1, "| `--threads N` |", "| threads |", "server/README.md does not tell of --threads\n"},
      {1, "`--latest-build N`", "`--latest-build N`, `--beta`",
       "server/README.md tells of --beta, which the service does not take\n"},
  };
  for (const Row& row : rows) {
    const Document& document = kDocuments[row.document];
    std::string text = readFile(document.path);
    const size_t at = text.find(row.from);
    ASSERT_NE(at, std::string::npos) << document.file << ": " << row.from;
    text.replace(at, std::strlen(row.from), row.to);
    EXPECT_EQ(disagreements(document.file, document.read(text)), row.said) << row.from;
  }
}

}  // namespace
}  // namespace kavro::server
