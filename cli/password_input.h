#pragma once
// Where ferrow takes a link's password from: the terminal, asked without echo, or the first
// line of a file. Never from the command line itself, where every user of the machine
// could read it (ps).

#include <QString>

#include <optional>

namespace kavro::cli {

// The first line of the file at path, without its line ending. std::runtime_error with a
// sentence when it cannot be read or that line is empty.
QString passwordFromFile(const QString& path);
// Asks for a new password on the terminal twice, without echo, until both agree (three
// tries). std::runtime_error with a sentence without a terminal, at the end of input, or
// when none was given or they never agreed.
QString askNewPassword();
// Asks once on the terminal, without echo, for the password of a link. Absent without a
// terminal or at the end of input.
std::optional<QString> askPassword();

}  // namespace kavro::cli
