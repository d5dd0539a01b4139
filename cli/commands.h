#pragma once
// ferrow's commands, each once: what it accepts and the words help shows for it. The
// parser, `ferrow help` and the check of the shell completions and the man page all read
// this table, so a command or an option is added here and nowhere else in the program.

#include <QList>
#include <QString>
#include <QStringList>

namespace kavro::cli {

struct Command {
  QString name;
  QStringList flags;   // options without a value
  QStringList valued;  // options followed by a value
  int operands;        // how many, exactly (-1: none or one)
  QString operand;     // its name, for the usage sentences
  bool keychain;       // whether it reads or writes the transfers' keys
  QString synopsis;    // what follows "ferrow " in its usage line
  QString summary;     // its line in the whole help
  QString help;        // `ferrow help COMMAND` after the usage line
};

// In the order the whole help lists them.
const QList<Command>& commands();
// The command called name; null for none.
const Command* findCommand(const QString& name);

}  // namespace kavro::cli
