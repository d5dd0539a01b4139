#pragma once
// Reading typed members out of a parsed JSON answer or file. A missing or mistyped member
// is a TypeError that names the member, what it should be and where it was read.

#include "json.h"

#include <QString>

namespace kavro::json {

// "string", "integer", "null", "missing", … for messages.
QString typeName(const Json* value);

const Json& member(const Json& object, const char* key, const char* expected,
                   const QString& where, bool (Json::*isExpected)() const noexcept);
QString string(const Json& object, const char* key, const QString& where);
qint64 integer(const Json& object, const char* key, const QString& where);
bool boolean(const Json& object, const char* key, const QString& where);
const Json& array(const Json& object, const char* key, const QString& where);
const Json& object(const Json& object, const char* key, const QString& where);

inline std::string utf8(const QString& text) { return text.toStdString(); }
inline QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace kavro::json
