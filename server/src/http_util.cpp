/*
 * Reads untrusted request text into checked values and writes the JSON answers to it. An error
 * answer is an ordinary JSON answer with a fixed shape, so status, cache header and content type
 * are set in one place. Reading a JSON body answers the client itself when it refuses, while the
 * header parsers return an empty or default value and leave the answer to the caller. No state is
 * kept between calls.
 */
#include "http_util.h"

namespace kavro::server {

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  sendJson(res, status, Json{{"error", code}, {"message", message}});
}

bool containsNul(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items())
      if (key.find('\0') != std::string::npos || containsNul(item)) return true;
  } else if (value.is_array()) {
    for (const auto& item : value)
      if (containsNul(item)) return true;
  }
  return false;
}

// On nullopt the answer is already in `res`, so the caller only has to return.
std::optional<nlohmann::json> jsonBody(const httplib::Request& req, httplib::Response& res) {
  if (req.body.size() > kMaxJsonBody) {
    sendError(res, 413, "too_large", "The request body is larger than 1 MiB.");
    return std::nullopt;
  }
  // With exceptions turned off, malformed text gives a discarded value, which the next test
  // refuses along with arrays and bare values.
  auto json = nlohmann::json::parse(req.body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    sendError(res, 400, "bad_request", "The request body must be a JSON object.");
    return std::nullopt;
  }
  if (containsNul(json)) {
    sendError(res, 400, "bad_request", kNulMessage);
    return std::nullopt;
  }
  return json;
}

std::string bearerToken(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  static const std::string prefix = "Bearer ";
  if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return {};
  return header.substr(prefix.size());
}

namespace {
// Up to 18 digits, so the value cannot overflow; nullopt for anything else.
std::optional<int64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}
}  // namespace

// With 2000 bytes, "bytes=-500" gives 1500 to 1999 and "bytes=500-" gives 500 to 1999. A default
// ByteRange means the whole body, so every `{}` here ignores the header.
ByteRange byteRange(const std::string& header, int64_t size) {
  static const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return {};
  std::string_view range = std::string_view(header).substr(prefix.size());
  auto dash = range.find('-');
  if (range.find(',') != std::string_view::npos || dash == std::string_view::npos) return {};
  auto from = range.substr(0, dash), to = range.substr(dash + 1);
  if (from.empty()) {  // the last n bytes
    auto n = decimal(to);
    if (!n) return {};
    if (*n == 0 || size == 0) return {ByteRange::unsatisfiable};
    // A suffix longer than the body starts at 0 instead of going negative.
    return {ByteRange::partial, size - std::min(*n, size), size - 1};
  }
  auto first = decimal(from);
  auto last = to.empty() ? std::optional<int64_t>(INT64_MAX) : decimal(to);
  if (!first || !last || *last < *first) return {};
  if (*first >= size) return {ByteRange::unsatisfiable};
  return {ByteRange::partial, *first, std::min(*last, size - 1)};
}

std::string trimmed(std::string_view text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// "a, ,b" gives "a", "" and "b"; an empty value gives one empty item.
std::vector<std::string> headerList(std::string_view value) {
  std::vector<std::string> items;
  for (size_t at = 0;;) {
    size_t comma = value.find(',', at);
    auto length = comma == std::string_view::npos ? std::string_view::npos : comma - at;
    items.push_back(trimmed(value.substr(at, length)));
    if (comma == std::string_view::npos) return items;
    at = comma + 1;
  }
}

std::string origin(const std::string& url) {
  auto scheme = url.find("://");
  // The search starts after "://", so its slashes are not taken for the path.
  auto path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

}  // namespace kavro::server
