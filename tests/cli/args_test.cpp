// ferrow's arguments: options and operands per command, and -- that ends the options.

#include "cli.h"

#include <gtest/gtest.h>

using namespace kavro::cli;

// Each row goes through parseArgs and must come out either as ParsedArgs or as a QString with the
// exact refusal.
TEST(Args, OptionsOperandsAndTheDoubleDash) {
  struct Row {
    const char* command;
    QStringList args;
    QStringList operands;  // when accepted
    QStringList flags;
    // Null marks a row that must be accepted; the loop chooses its checks by this, so a refused
    // row's operands and flags are never compared.
    const char* refusal;  // when refused
  };
  const Row rows[] = {
      {"send", {"a.bin"}, {"a.bin"}, {}, nullptr},
      {"send", {"--qr", "a.bin", "--json"}, {"a.bin"}, {"--qr", "--json"}, nullptr},
      // After --, what looks like an option is a file's name.
      {"send", {"--", "-a.bin"}, {"-a.bin"}, {}, nullptr},
      {"send", {"--qr", "--", "--json"}, {"--json"}, {"--qr"}, nullptr},
      // A lone "-" is an operand, as elsewhere.
      {"link", {"-"}, {"-"}, {}, nullptr},
      {"send", {}, {}, {}, "send takes one FILE"},
      {"send", {"a", "b"}, {}, {}, "send takes one FILE"},
      {"send", {"-a.bin"}, {}, {}, "send has no option -a.bin"},
      // Ids may begin with a dash.
      {"revoke", {"-Xy3"}, {"-Xy3"}, {}, nullptr},
      {"link", {"--qr", "--Xy3"}, {"--Xy3"}, {"--qr"}, nullptr},
      {"revoke", {"--qr", "abc"}, {}, {}, "revoke takes one ID"},
      {"list", {"--json", "--with-keys"}, {}, {"--json", "--with-keys"}, nullptr},
      {"list", {"x"}, {}, {}, "list takes no arguments"},
      {"help", {}, {}, {}, nullptr},
      {"help", {"send"}, {"send"}, {}, nullptr},
      {"help", {"send", "link"}, {}, {}, "help takes at most one COMMAND"},
  };
  for (const auto& row : rows) {
    const auto parsed = parseArgs(QString::fromLatin1(row.command), row.args);
    const QString trace = QString::fromLatin1(row.command) + u' ' + row.args.join(u' ');
    if (row.refusal) {
      // ASSERT rather than EXPECT: std::get on the wrong alternative would throw and hide which
      // row failed.
      ASSERT_TRUE(std::holds_alternative<QString>(parsed)) << trace.toStdString();
      EXPECT_EQ(std::get<QString>(parsed), QString::fromLatin1(row.refusal));
      continue;
    }
    // The message after << is evaluated only when the assertion fails, so reading the refusal out
    // of parsed does not throw for an accepted row.
    ASSERT_TRUE(std::holds_alternative<ParsedArgs>(parsed))
        << trace.toStdString() << ": " << std::get<QString>(parsed).toStdString();
    const auto& a = std::get<ParsedArgs>(parsed);
    EXPECT_EQ(a.operands, row.operands) << trace.toStdString();
    // Flags are compared as a set, so their order on the command line does not matter; operands
    // above must keep theirs.
    EXPECT_EQ(a.flags, QSet<QString>(row.flags.begin(), row.flags.end())) << trace.toStdString();
  }
}

TEST(Args, AValuedOptionTakesTheNextArgument) {
  // -o takes whatever comes next, even a word that looks like an option, so --force is its value
  // here. With nothing after it, as in the second call, the command is refused.
  const auto parsed = parseArgs("get", {"-o", "--force", "http://x/t/a#k=b"});
  ASSERT_TRUE(std::holds_alternative<ParsedArgs>(parsed));
  EXPECT_EQ(std::get<ParsedArgs>(parsed).values.value("-o"), "--force");
  EXPECT_EQ(std::get<QString>(parseArgs("get", {"LINK", "-o"})), "-o needs a value");
}

// takeServerOption edits the list it is given and returns the option's value. What it leaves must
// keep its order, including the -- and all that follows it.
TEST(Args, TheServerOptionIsTakenOutWhereverItStandsBeforeTheDoubleDash) {
  struct Row {
    QStringList args;
    // nullopt means the option did not stand before any --, which is a different result from an
    // option given without its value.
    std::optional<QString> server;
    QStringList left;
  };
  const Row rows[] = {
      {{"--server", "https://a.example", "list"}, "https://a.example", {"list"}},
      {{"send", "--server=https://a.example", "f"}, "https://a.example", {"send", "f"}},
      {{"login", "me@x", "--server", "http://b:1"}, "http://b:1", {"login", "me@x"}},
      {{"list", "--server"}, "", {"list"}},  // no value: said as a usage error
      {{"send", "--", "--server", "x"}, std::nullopt, {"send", "--", "--server", "x"}},
      {{"list"}, std::nullopt, {"list"}},
  };
  for (const auto& row : rows) {
    // A copy, because the call below removes the option from the list in place and the rows are
    // const. The check of what is left has to come after that call.
    QStringList args = row.args;
    EXPECT_EQ(takeServerOption(args), row.server) << row.args.join(u' ').toStdString();
    EXPECT_EQ(args, row.left) << row.args.join(u' ').toStdString();
  }
  // get and info may leave LINK out (it then comes on standard input); remove takes --force.
  EXPECT_TRUE(std::holds_alternative<ParsedArgs>(parseArgs("get", {"-o", "x/"})));
  EXPECT_TRUE(std::holds_alternative<ParsedArgs>(parseArgs("info", {"-"})));
  // If parseArgs refused this, std::get would throw, which gtest reports as a failure of the test.
  EXPECT_TRUE(std::get<ParsedArgs>(parseArgs("remove", {"--force", "abc"})).flags.contains("--force"));
}
