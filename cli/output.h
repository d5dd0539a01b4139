#pragma once
// How ferrow's transfer and account commands speak: the result on standard output, the
// sentences for a person on standard error, held back as --quiet or --json ask.

#include <QString>

namespace kavro::cli {

// What standard error gets: every line as it comes; with --quiet, the lines only when the
// command fails; with --json, only one JSON object, when it fails.
enum class Said { asItComes, quiet, json };
void sayAs(Said mode);
bool sayingAsItComes();

// One line on standard output.
void out(const QString& text);
// One line on standard error, or held, as sayAs asked.
void err(const QString& text);
// The held lines of a failed command, after it ended with status; then as it comes again.
void sayHeld(int status);

// Ids are long; eight characters are enough to tell a person's transfers apart.
QString shortId(const QString& id);

}  // namespace kavro::cli
