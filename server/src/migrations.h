#pragma once
// The schema's steps, in order; each is applied once (see migrate()).

#include <string>
#include <vector>

namespace kavro::server {

struct Migration {
  int version;
  std::string name;
  std::string sql;  // statements separated by ";" at line ends
};

const std::vector<Migration>& migrations();

}  // namespace kavro::server
