/*
 * Reads the preferences file into a struct that already holds the defaults, so each early return
 * needs at most a warning, and writes that struct back under the same key.
 */
#include "preferences.h"

#include "data_files.h"
#include "errors.h"

#include <nlohmann/json.hpp>

namespace kavro {

namespace {

constexpr char kResumeWhenOnline[] = "resumeWhenOnline";

QString defaultsUntilChanged(const QString& path, const QString& why) {
  return QStringLiteral("The preferences in %1 %2; the defaults apply until a preference is "
                        "changed, which writes the file anew.")
      .arg(path, why);
}

}  // namespace

LoadedPreferences readPreferences(const QString& path) {
  LoadedPreferences loaded;
  std::optional<QByteArray> data;
  try {
    data = readFileIfExists(path);
  } catch (const FileError& e) {
    loaded.warning = QString::fromStdString(e.what()) +
                     QStringLiteral(" The defaults apply until a preference is changed.");
    return loaded;
  }
  if (!data) return loaded;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so the
  // check below also catches syntax errors and an empty file.
  const auto json = nlohmann::json::parse(data->constBegin(), data->constEnd(), nullptr, false);
  if (!json.is_object()) {
    loaded.warning = defaultsUntilChanged(path, QStringLiteral("are not a JSON object"));
    return loaded;
  }
  if (const auto it = json.find(kResumeWhenOnline); it != json.end()) {
    if (it->is_boolean())
      loaded.values.resumeWhenOnline = it->get<bool>();
    else
      loaded.warning = defaultsUntilChanged(
          path, QStringLiteral("give \"%1\" a value that is not true or false")
                    .arg(QLatin1String(kResumeWhenOnline)));
  }
  return loaded;
}

void writePreferences(const QString& path, const Preferences& preferences) {
  // Built from the struct alone, so members that readPreferences ignored are gone from the file
  // after the next write.
  const nlohmann::ordered_json json{{kResumeWhenOnline, preferences.resumeWhenOnline}};
  writeFileAtomically(path, QByteArray::fromStdString(json.dump(2) + '\n'));
}

}  // namespace kavro
