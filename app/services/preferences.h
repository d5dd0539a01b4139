#pragma once
// The user's own choices, kept in preferences.json in the data folder. (The addresses the
// application talks to are Settings, from the environment; they are not stored here.)
// A missing file means every default; an unreadable or garbled one means the defaults and
// a warning, never a failure, since a choice that is lost costs less than a program that
// does not start. Blocking: run the reads and writes off the event loop.

#include <QString>

namespace kavro {

struct Preferences {
  // Transfers that stopped because the connection was lost continue by themselves once it
  // is back, instead of waiting for "Resume".
  bool resumeWhenOnline = false;

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

inline const QString kPreferencesFile = QStringLiteral("preferences.json");

struct LoadedPreferences {
  Preferences values;
  QString warning;  // empty when the file was read as written, or is absent
};

// A member of the wrong type falls back to its default (with a warning); members this
// version does not know are ignored.
LoadedPreferences readPreferences(const QString& path);

// Replaces the file atomically, readable by its owner only. Throws FileError.
void writePreferences(const QString& path, const Preferences& preferences);

}  // namespace kavro
