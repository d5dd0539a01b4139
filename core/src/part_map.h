#pragma once
// Part number (or index) → text, kept in insertion order: the resume state writes its
// finished parts in the order they finished, and the API's part lists keep array order.

#include <QString>
#include <QtGlobal>
#include <nlohmann/ordered_map.hpp>

namespace kavro {

// operator[] on an existing key replaces the value in place (the entry keeps its position).
using PartMap = nlohmann::ordered_map<qint64, QString>;

}  // namespace kavro
