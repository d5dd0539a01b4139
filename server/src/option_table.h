#pragma once
// The service's options, each once: its name, what value it takes, its default (read from
// ServerOptions as built), its help and where the packaged configuration file lists it.
// The parser, --help, that file and the check of the man page and server/README.md all read
// this table, so an option is added here (and its field in ServerOptions) and nowhere else
// in the program.

#include "server_options.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::server {

enum class OptionKind {
  flag,    // no value on the command line; "true" or "false" in a file
  text,    // a value its setter checks
  number,  // a whole number from min to max
};

// The groups of the packaged configuration file, in its order.
enum class Section {
  commandLine,  // only on the command line: not in a file
  network,
  storage,
  secrets,      // kept out of the packaged file, which every local user may read
  accounts,
  limits,
  updates,
};

struct Option {
  std::string_view name{};      // after "--" on the command line, before " = " in a file
  OptionKind kind = OptionKind::text;
  std::string_view value{};     // what --help calls the value: "N", "SECONDS"; empty for a flag
  Section section = Section::commandLine;
  // --help's lines after the option, "\n" between them; "{}" stands for the default,
  // "{days}" for it in days.
  std::string_view help{};
  void (*setText)(ServerOptions&, const std::string&) = nullptr;  // a text, or a flag ("")
  void (*setNumber)(ServerOptions&, int64_t) = nullptr;
  int64_t min = 0;
  int64_t max = 0;
  // The option's value in these options, as it would be written; null where the default
  // is not one value (it comes from the environment, or from another option).
  std::string (*current)(const ServerOptions&) = nullptr;
  std::string_view packaged{};  // the packaged file sets it to this
  std::string_view example{};   // else the file shows this, commented out, instead of the default
};

// In the order --help lists them.
const std::vector<Option>& optionTable();
// The option called name (without the dashes); null for none.
const Option* findOption(std::string_view name);
// The text of packaging/server.conf.
std::string packagedConfigFile();
// text as a whole number from min to max; else std::invalid_argument naming option.
int64_t parseWholeNumber(const std::string& option, const std::string& text, int64_t min, int64_t max);

}  // namespace kavro::server
