// The command line and the configuration file, read by the option table.

#include "option_table.h"
#include "server_options.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kavro::server {

// Both bounds are inclusive. "12x" is refused because stoll uses only 2 of its 3 characters.
int64_t parseWholeNumber(const std::string& option, const std::string& text, int64_t min, int64_t max) {
  size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // Empty text needs its own test: its size of 0 equals the `used` left by a failed conversion.
  if (used != text.size() || text.empty() || value < min || value > max)
    throw std::invalid_argument(option + " needs a whole number from " + std::to_string(min) +
                                " to " + std::to_string(max) + ", not \"" + text + "\".");
  return value;
}

namespace {

// An option with neither setter is refused by applyOptions just like an unknown name.
bool settable(const Option* option) { return option && (option->setText || option->setNumber); }

// The options in a configuration file, as the command line would give them.
std::vector<std::string> configFileArguments(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in)
    throw std::invalid_argument("Cannot read the configuration file " + file.string() +
                                "; check that it exists and that this user may read it.");
  auto trim = [](std::string text) {
    const char* space = " \t\r";
    // For a blank line the first erase removes everything; then npos + 1 wraps to 0 and the second
    // erase works on empty text. Trimming "\r" lets files with Windows line ends through.
    text.erase(0, text.find_first_not_of(space));
    text.erase(text.find_last_not_of(space) + 1);
    return text;
  };
  std::vector<std::string> args;
  std::string line;
  // Counting in the loop header keeps line numbers right across the `continue` for blank and
  // comment lines.
  for (int number = 1; std::getline(in, line); ++number) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    const std::string where = file.string() + " line " + std::to_string(number) + ": ";
    // Only the first "=" splits the line, so "name = a=b" keeps "a=b" as the value. A "#" later in
    // the line is part of the value too.
    auto equals = line.find('=');
    std::string name = trim(line.substr(0, equals));
    std::string value = equals == std::string::npos ? "" : trim(line.substr(equals + 1));
    const Option* option = findOption(name);
    if (equals == std::string::npos || name.empty() || (option && option->section == Section::commandLine))
      throw std::invalid_argument(where + "write an option as \"name = value\", e.g. \"listen = 127.0.0.1:8787\".");
    if (option && option->kind == OptionKind::flag) {
      if (value != "true" && value != "false") throw std::invalid_argument(where + name + " is true or false.");
      // A flag takes no value in applyOptions, so "true" becomes the bare name and "false" adds
      // nothing, leaving the flag as it was.
      if (value == "true") args.push_back("--" + name);
      continue;
    }
    args.push_back("--" + name);  // an unknown name is refused as the command line's would be
    args.push_back(value);
  }
  return args;
}

// Runs the setters in argument order on options that may already hold values, which is what lets a
// second call override the first.
void applyOptions(const std::vector<std::string>& args, ServerOptions& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& given = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(given + " needs a value.");
      // Moves the loop's index too, so the value is not read as the next option. `given` still
      // refers to the option's name, which the error messages rely on.
      return args[++i];
    };
    if (given == "--config") {
      value();  // read before the rest, in parseCommandLine
      continue;
    }
    const Option* option = given.rfind("--", 0) == 0 ? findOption(std::string_view(given).substr(2)) : nullptr;
    if (!settable(option)) throw std::invalid_argument("Unknown option \"" + given + "\"; see --help.");
    if (option->kind == OptionKind::flag)
      option->setText(options, "");
    else if (option->kind == OptionKind::number)
      option->setNumber(options, parseWholeNumber(given, value(), option->min, option->max));
    else
      option->setText(options, value());
  }
}

// What S3 storage needs that the command line and the file left out, from the environment.
void completeS3(S3Config& s3) {
  // Fills only an empty value, and the first name with non-empty text wins: AWS_ENDPOINT_URL_S3
  // goes before AWS_ENDPOINT_URL, and neither replaces a configured endpoint.
  auto fromEnvironment = [](std::string& value, std::initializer_list<const char*> names) {
    for (const char* name : names)
      if (const char* v = std::getenv(name); value.empty() && v && *v) value = v;
  };
  fromEnvironment(s3.endpoint, {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"});
  fromEnvironment(s3.region, {"AWS_REGION", "AWS_DEFAULT_REGION"});
  fromEnvironment(s3.accessKey, {"AWS_ACCESS_KEY_ID"});
  fromEnvironment(s3.secretKey, {"AWS_SECRET_ACCESS_KEY"});
  // Must follow the environment lookup, or the default would hide AWS_REGION.
  if (s3.region.empty()) s3.region = "us-east-1";
  if (s3.endpoint.empty()) throw std::invalid_argument("--storage s3 needs --s3-endpoint (or AWS_ENDPOINT_URL_S3).");
  if (s3.bucket.empty()) throw std::invalid_argument("--storage s3 needs --s3-bucket.");
  if (s3.accessKey.empty() || s3.secretKey.empty())
    throw std::invalid_argument(
        "--storage s3 needs the store's keys: s3-access-key and s3-secret-key in the configuration file, or "
        "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.");
  // The error_code overload makes a failed lookup count as no regular file, so the user gets this
  // message instead of a filesystem_error.
  if (std::error_code ec; !s3.caFile.empty() && !std::filesystem::is_regular_file(s3.caFile, ec))
    throw std::invalid_argument("--s3-ca-file names " + s3.caFile + ", which is not a readable file.");
}

}  // namespace

// Defaults and checks that span several options wait until both sources are applied, since the
// file may set one half of a pair and the command line the other. Bad input leaves as
// std::invalid_argument.
ServerOptions parseCommandLine(const std::vector<std::string>& args) {
  ServerOptions options;
  // The file's options first, so those on the command line override them.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--config") continue;
    if (i + 1 >= args.size()) throw std::invalid_argument("--config needs a value.");
    const std::filesystem::path file = args[i + 1];
    try {
      applyOptions(configFileArguments(file), options);
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      // Errors from reading the file already name it and pass unchanged. Those from applyOptions
      // name just the option, so the file is put in front.
      if (what.rfind(file.string(), 0) == 0 || what.rfind("Cannot read", 0) == 0) throw;
      throw std::invalid_argument("In " + file.string() + ": " + what);
    }
    break;
  }
  // Goes over the full list again, skipping --config and its value.
  applyOptions(args, options);
  if (options.dataDir.empty()) options.dataDir = defaultDataDir();
  if (options.connections.reservedConnections >= options.connections.maxConnections)
    throw std::invalid_argument("--reserved-connections must be less than --max-connections (" +
                                std::to_string(options.connections.maxConnections) +
                                "), or part transfers could have no connection at all.");
  // Runs for S3 storage alone, so other storage never needs a bucket or keys.
  if (options.storage == ServerOptions::Storage::s3) completeS3(options.s3);
  return options;
}

}  // namespace kavro::server
