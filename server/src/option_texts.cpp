// What the option table reads as to a person: --help, and the packaged configuration file.

#include "option_table.h"
#include "server_options.h"

#include <stdexcept>
#include <string>

namespace kavro::server {

namespace {

constexpr size_t kHelpColumn = 27;  // where --help's texts start

// The option's help with its default (as a service built with no options has it) in place.
std::string helpText(const Option& option) {
  std::string text(option.help);
  // The default comes from a newly built ServerOptions, not from the options this process runs
  // with. An option without a current function gives an empty text here, so a {} in its help would
  // vanish.
  const std::string value = option.current ? option.current(ServerOptions{}) : "";
  // Searching on from behind the inserted text keeps a value that itself contains the mark from
  // being replaced again without end.
  auto put = [&](const std::string& mark, const std::string& with) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
      text.replace(at, mark.size(), with);
  };
  // Converted only when the mark is there, because std::stoll throws on an empty or non-numeric
  // value. The value must be in seconds, and the division drops the remainder: 604800 becomes 7,
  // 100000 becomes 1.
  if (text.find("{days}") != std::string::npos) put("{days}", std::to_string(std::stoll(value) / 86400));
  put("{}", value);
  return text;
}

// Keeps empty lines and returns at least one entry, so an empty text gives one empty line and a
// text ending in a newline gives an empty last one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t from = 0;
  for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    result.push_back(text.substr(from, end - from));
  result.push_back(text.substr(from));
  return result;
}

// What a section of the packaged file says before its options.
std::string_view sectionNote(Section section) {
  switch (section) {
    case Section::network:
      return "Where to listen, and how clients reach the service. Behind a reverse proxy keep it on\n"
             "127.0.0.1 and name the proxy in trust-proxy.";
    case Section::storage:
      return "Transfers, sessions and the signing secret: the unit's state directory. Records in\n"
             "PostgreSQL and parts in an S3-compatible bucket let several service processes share\n"
             "them (the default is an SQLite file and parts in the data directory). Every process\n"
             "of one service needs the same part-URL secret: copy one signing.key into each\n"
             "machine's state directory (or name it here).";
    case Section::secrets:
      return "The store's keys and the database's password do not belong in this file, which every\n"
             "local user may read: put AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and PGPASSWORD in\n"
             "/etc/kavroferrow-server/environment (mode 0600, root's), which the unit reads.";
    case Section::accounts:
      return "Accounts that may sign in (JSON, each password as a \"passwordHash\" from\n"
             "`kavroferrow-server --hash-password`); keep the file in the state directory, which\n"
             "only the service's user may read.";
    case Section::limits:
      return "Limits on what callers may create and hold, and how long it lives.";
    case Section::updates:
      return "What the update feed offers.";
    case Section::commandLine:
      break;
  }
  return {};
}

void comment(std::string& out, const std::string& text, const std::string& mark = "#") {
  for (const std::string& line : lines(text)) out += mark + " " + line + "\n";
}

}  // namespace

std::string usage() {
  std::string out =
      "Usage: kavroferrow-server [options]\n"
      "\n"
      "The KAVROFerrow reference transfer service: transfer API, presigned part storage,\n"
      "account panel, update feed and the receiving page, stored on the local disk.\n"
      "\n";
  for (const Option& option : optionTable()) {
    std::string head = "  --" + std::string(option.name);
    if (!option.value.empty()) head += " " + std::string(option.value);
    // At least one space must separate head and text: a head of 26 characters gets one, while a
    // head of 27 or more stands on its own line and the text starts below it.
    out += head.size() < kHelpColumn ? head + std::string(kHelpColumn - head.size(), ' ')
                                     : head + "\n" + std::string(kHelpColumn, ' ');
    const std::vector<std::string> help = lines(helpText(option));
    // The first line continues the head's line, already padded to the column, so only later ones
    // are indented.
    for (size_t i = 0; i < help.size(); ++i)
      out += (i ? std::string(kHelpColumn, ' ') : "") + help[i] + "\n";
  }
  return out;
}

std::string packagedConfigFile() {
  std::string out;
  comment(out,
          "kavroferrow-server's configuration: one option a line, \"name = value\", named as on its\n"
          "command line without the two dashes (`kavroferrow-server --help` tells more of each).\n"
          "Options on the command line (ExecStart in the unit) override these. An option\n"
          "commented out shows its default, or an example where it has none.");
  // The sections are listed by hand, so one added to the enum appears in the file only when it is
  // named here too; commandLine is left out because its options are not read from a file.
  for (Section section : {Section::network, Section::storage, Section::secrets, Section::accounts,
                          Section::limits, Section::updates}) {
    out += "\n";
    comment(out, std::string(sectionNote(section)), "##");
    // Only the note is written; options of this section are passed over.
    if (section == Section::secrets) continue;
    for (const Option& option : optionTable()) {
      if (option.section != section) continue;
      out += "\n";
      comment(out, helpText(option));
      const std::string name(option.name);
      // A packaged value wins and is the only one written as a live setting. An example comes
      // before the default, and both are commented out. An option with none of the three ends in
      // std::logic_error, so a gap in the table cannot go unnoticed.
      if (!option.packaged.empty())
        out += name + " = " + std::string(option.packaged) + "\n";
      else if (!option.example.empty())
        out += "#" + name + " = " + std::string(option.example) + "\n";
      else if (option.current)
        out += "#" + name + " = " + option.current(ServerOptions{}) + "\n";
      else
        throw std::logic_error("The option " + name + " has neither a default nor an example to show.");
    }
  }
  return out;
}

}  // namespace kavro::server
