/*
 * Looks up members of parsed JSON and refuses those that are absent or of another type. The typed
 * readers differ mainly in the type test and the wording they pass to member, which does the
 * lookup and throws the TypeError. References returned here point into the caller's document,
 * which must outlive them.
 */
#include "json_read.h"

#include "errors.h"

namespace kavro::json {

QString typeName(const Json* value) {
  if (!value) return QStringLiteral("missing");
  // nlohmann's type_name says "number" for both kinds, which would not explain why 1.5 is refused
  // as an integer.
  if (value->is_number_integer()) return QStringLiteral("integer");
  if (value->is_number_float()) return QStringLiteral("fraction");
  return QString::fromLatin1(value->type_name());
}

const Json& member(const Json& object, const char* key, const char* expected,
                   const QString& where, bool (Json::*isExpected)() const noexcept) {
  // A value that is not an object counts as having no members, so the error says "missing".
  const auto it = object.is_object() ? object.find(key) : object.end();
  const Json* value = it != object.end() ? &*it : nullptr;
  if (!value || !(value->*isExpected)()) {
    throw TypeError(QStringLiteral("%1: \"%2\" must be %3, got %4")
                        .arg(where, QLatin1String(key), QLatin1String(expected), typeName(value))
                        .toStdString());
  }
  return *value;
}

QString string(const Json& object, const char* key, const QString& where) {
  return text(member(object, key, "a string", where, &Json::is_string).get_ref<const std::string&>());
}

qint64 integer(const Json& object, const char* key, const QString& where) {
  return member(object, key, "an integer", where, &Json::is_number_integer).get<qint64>();
}

bool boolean(const Json& object, const char* key, const QString& where) {
  return member(object, key, "a boolean", where, &Json::is_boolean).get<bool>();
}

const Json& array(const Json& object, const char* key, const QString& where) {
  return member(object, key, "an array", where, &Json::is_array);
}

const Json& object(const Json& object, const char* key, const QString& where) {
  return member(object, key, "an object", where, &Json::is_object);
}

}  // namespace kavro::json
