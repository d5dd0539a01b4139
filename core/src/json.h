#pragma once
// The JSON of every file and answer this program reads or writes: an object keeps its
// members in the order they were written.

#include <nlohmann/json.hpp>

namespace kavro {

using Json = nlohmann::ordered_json;

}  // namespace kavro
