// The shell completions and the man page offer what ferrow's command table holds: every
// command, every option of each, nothing more. Each file is read the way its shell or
// reader sees it, so a command or option added to the table alone fails here, naming the
// file to bring up to date.

#include "commands.h"
#include "help.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

using namespace kavro::cli;

namespace {

// What a file offers: the commands, and the options after each.
struct Offered {
  QSet<QString> commands;
  QHash<QString, QSet<QString>> options;
  QHash<QString, QString> synopses;  // the man page's only
};

QString readPackaging(const QString& name) {
  QFile file(QStringLiteral(KAVRO_PACKAGING_DIR "/") + name);
  if (!file.open(QIODevice::ReadOnly)) ADD_FAILURE() << "cannot read " << name.toStdString();
  return QString::fromUtf8(file.readAll());
}

QStringList words(const QString& text) { return text.split(u' ', Qt::SkipEmptyParts); }

// Every capture 1 of pattern in text.
QStringList captures(const QString& pattern, const QString& text) {
  QStringList found;
  auto it = QRegularExpression(pattern, QRegularExpression::MultilineOption).globalMatch(text);
  while (it.hasNext()) found << it.next().captured(1);
  return found;
}

// `case $command in` branches as NAME | NAME) on a line of their own.
void addOptions(Offered& offered, const QString& names, const QStringList& options) {
  for (const QString& name : names.split(u'|'))
    for (const QString& option : options) offered.options[name.trimmed()].insert(option);
}

Offered readBash(const QString& text) {
  Offered offered;
  for (const QString& list : captures(QStringLiteral(R"re(local commands="([^"]*)")re"), text))
    for (const QString& name : words(list)) offered.commands.insert(name);
  const QRegularExpression branch(QStringLiteral(R"re(^\s*([a-z| -]+)\) options\+="([^"]*)")re"),
                                  QRegularExpression::MultilineOption);
  for (auto it = branch.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    addOptions(offered, m.captured(1), words(m.captured(2)));
  }
  return offered;
}

Offered readZsh(const QString& text) {
  Offered offered;
  const qsizetype list = text.indexOf(QStringLiteral("commands=("));
  const QString commands = text.mid(list, text.indexOf(u')', list) - list);
  for (const QString& name : captures(QStringLiteral(R"re(^\s*'([a-z-]+):)re"), commands))
    offered.commands.insert(name);
  // A branch runs from "NAME | NAME)" to its ";;"; its options stand before a
  // description, a comma or a brace: '--qr[...]', {-o,--output}.
  const QRegularExpression branch(QStringLiteral(R"re(^    ([a-z]+(?: \| [a-z]+)*)\) ([^;]*);;)re"),
                                  QRegularExpression::MultilineOption);
  for (auto it = branch.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    addOptions(offered, m.captured(1),
               captures(QStringLiteral(R"re((-{1,2}[A-Za-z][\w-]*)(?=[\[,}]))re"), m.captured(2)));
  }
  return offered;
}

Offered readFish(const QString& text) {
  Offered offered;
  // Offered where no command was typed yet, and known as one by the conditions.
  const QStringList shown =
      captures(QStringLiteral(R"re(not __fish_seen_subcommand_from \$commands" -a (\S+))re"), text);
  const QStringList known = words(captures(QStringLiteral(R"re(^set -l commands (.*)$)re"), text).value(0));
  for (const QString& name : shown)
    if (known.contains(name)) offered.commands.insert(name);
  const QRegularExpression line(QStringLiteral(R"re(-n "__fish_seen_subcommand_from ([^"]*)"(.*)$)re"),
                                QRegularExpression::MultilineOption);
  for (auto it = line.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    QStringList options;
    const QStringList tokens = words(m.captured(2));
    for (qsizetype i = 0; i + 1 < tokens.size(); ++i) {
      if (tokens[i] == u"-l") options << QStringLiteral("--") + tokens[i + 1];
      if (tokens[i] == u"-s") options << QStringLiteral("-") + tokens[i + 1];
    }
    for (const QString& name : words(m.captured(1))) addOptions(offered, name, options);
  }
  return offered;
}

// The entries of COMMANDS: a heading of synopses without their markup ("login EMAIL
// [--password-stdin], logout, account"), then indented lines, which describe the options
// of the heading's first command.
Offered readMan(const QString& text) {
  Offered offered;
  const qsizetype from = text.indexOf(QStringLiteral("\n# COMMANDS\n"));
  const QString section = text.mid(from, text.indexOf(QStringLiteral("\n# "), from + 1) - from);
  QSet<QString> names;
  for (const Command& command : commands()) names.insert(command.name);
  const QString option = QStringLiteral(R"re(\*(-{1,2}[a-z][\w-]*)\*)re");  // bold, as options are
  QString first;  // of the entry the indented lines belong to
  for (const QString& line : section.split(u'\n')) {
    if (line.startsWith(u'\t')) {
      if (!first.isEmpty()) addOptions(offered, first, captures(option, line));
      continue;
    }
    first.clear();
    if (!line.startsWith(u'*')) continue;  // a paragraph between entries
    for (const QString& piece : line.split(QStringLiteral(", "))) {
      const QString synopsis = QString(piece).remove(u'*').remove(u'_');
      const QString name = synopsis.section(u' ', 0, 0);
      if (!names.contains(name)) continue;  // -V, --version
      if (first.isEmpty()) first = name;
      offered.commands.insert(name);
      offered.synopses.insert(name, synopsis);
      addOptions(offered, name, captures(option, piece));
    }
  }
  return offered;
}

// Where file and the table disagree, a line each.
QStringList disagreements(const QString& file, const Offered& offered) {
  // Taken before or after any command, not the command's own.
  static const QSet<QString> everywhere = {"--help", "--server"};
  QStringList said;
  QSet<QString> names;
  for (const Command& command : commands()) {
    names.insert(command.name);
    if (!offered.commands.contains(command.name)) {
      said << QStringLiteral("%1 does not offer the command %2").arg(file, command.name);
      continue;
    }
    const QSet<QString> takes(QSet<QString>(command.flags.begin(), command.flags.end()) +
                              QSet<QString>(command.valued.begin(), command.valued.end()));
    const QSet<QString> got = offered.options.value(command.name) - everywhere;
    for (const QString& option : takes - got)
      said << QStringLiteral("%1 does not offer %2 after %3").arg(file, option, command.name);
    for (const QString& option : got - takes)
      said << QStringLiteral("%1 offers %2 after %3, which does not take it").arg(file, option, command.name);
    if (offered.synopses.contains(command.name) && offered.synopses[command.name] != command.synopsis)
      said << QStringLiteral("%1 gives %2 as \"%3\", not \"%4\"")
                  .arg(file, command.name, offered.synopses[command.name], command.synopsis);
  }
  for (const QString& name : offered.commands - names)
    said << QStringLiteral("%1 offers a command %2 that ferrow does not have").arg(file, name);
  return said;
}

struct File {
  const char* name;
  Offered (*read)(const QString&);
};
const File kFiles[] = {
    {"completions/ferrow.bash", readBash},
    {"completions/_ferrow", readZsh},
    {"completions/ferrow.fish", readFish},
    {"man/ferrow.1.scd", readMan},
};

}  // namespace

TEST(Completions, EachFileOffersTheCommandsAndOptionsOfTheTable) {
  for (const File& file : kFiles) {
    const QString name = QString::fromLatin1(file.name);
    const QStringList said = disagreements(name, file.read(readPackaging(name)));
    EXPECT_TRUE(said.isEmpty()) << said.join(u'\n').toStdString();
  }
}

// The readers see a command or an option go missing, or one the program lacks: each file
// with one edit, and what must be said of it.
TEST(Completions, AFileBehindTheTableIsNamed) {
  struct Row {
    const char* file;
    const char* from;
    const char* to;
    QStringList said;
  };
  const Row rows[] = {
      {"completions/ferrow.bash", " --with-keys\"", "\"",
       {"completions/ferrow.bash does not offer --with-keys after list"}},
      {"completions/ferrow.bash", "logout account", "logout account sync",
       {"completions/ferrow.bash offers a command sync that ferrow does not have"}},
      {"completions/_ferrow", "'account:", "'acount:",
       {"completions/_ferrow does not offer the command account",
        "completions/_ferrow offers a command acount that ferrow does not have"}},
      {"completions/_ferrow", "{-o,--output}", "{-o}",
       {"completions/_ferrow does not offer --output after get"}},
      {"completions/ferrow.fish", "-a clear -d", "-a clean -d",
       {"completions/ferrow.fish does not offer the command clear"}},
      {"completions/ferrow.fish", "from send get\" -l quiet", "from send\" -l quiet",
       {"completions/ferrow.fish does not offer --quiet after get"}},
      {"completions/ferrow.fish", "from login\" -l password-stdin", "from logout\" -l password-stdin",
       {"completions/ferrow.fish does not offer --password-stdin after login",
        "completions/ferrow.fish offers --password-stdin after logout, which does not take it"}},
      {"man/ferrow.1.scd", "*link* _ID_ [*--qr*]", "*link* _ID_",
       {"man/ferrow.1.scd does not offer --qr after link",
        "man/ferrow.1.scd gives link as \"link ID\", not \"link ID [--qr]\""}},
      {"man/ferrow.1.scd", ", *logout*,", ",",
       {"man/ferrow.1.scd does not offer the command logout"}},
      {"man/ferrow.1.scd", "*resume* _ID_", "*resume* _TRANSFER_",
       {"man/ferrow.1.scd gives resume as \"resume TRANSFER\", not \"resume ID\""}},
  };
  for (const Row& row : rows) {
    const QString name = QString::fromLatin1(row.file);
    QString text = readPackaging(name);
    ASSERT_TRUE(text.contains(QLatin1String(row.from))) << row.file << ": " << row.from;
    text.replace(QLatin1String(row.from), QLatin1String(row.to));
    const File& file = *std::find_if(std::begin(kFiles), std::end(kFiles),
                                     [&](const File& f) { return name == QLatin1String(f.name); });
    EXPECT_EQ(disagreements(name, file.read(text)).join(u'\n').toStdString(),
              row.said.join(u'\n').toStdString())
        << row.file << ": " << row.from;
  }
}

// `ferrow help COMMAND` tells of each option the command takes.
TEST(Completions, EachCommandsHelpTellsOfItsOptions) {
  for (const Command& command : commands()) {
    const QString help = commandHelp(command.name).value_or(QString());
    for (const QString& option : command.flags + command.valued)
      EXPECT_TRUE(help.contains(QRegularExpression(
          QStringLiteral("(^|[ \\[])%1([ ,\\]]|$)").arg(QRegularExpression::escape(option)),
          QRegularExpression::MultilineOption)))
          << command.name.toStdString() << " takes " << option.toStdString()
          << " but its help does not say so:\n" << help.toStdString();
  }
}
