#pragma once
// Small helpers shared by the route files: JSON answers, the error shape every client
// reads ({"error", "message"}), byte ranges and header lists.

#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::server {

using Json = nlohmann::ordered_json;

constexpr size_t kMaxJsonBody = 1 << 20;

void sendJson(httplib::Response& res, int status, const Json& body);
void sendError(httplib::Response& res, int status, const std::string& code, const std::string& message);
// Whether a text anywhere in `value` (keys included) holds a NUL: PostgreSQL cannot store
// one, and no field of this service needs one.
bool containsNul(const nlohmann::json& value);
inline constexpr const char* kNulMessage = "Text fields may not contain NUL characters (\\u0000).";
// The request body as a JSON object; otherwise answers 400 and returns nullopt.
std::optional<nlohmann::json> jsonBody(const httplib::Request& req, httplib::Response& res);
// The token of an "Authorization: Bearer <token>" header; empty when there is none.
std::string bearerToken(const httplib::Request& req);

// What a "Range" header asks of a body of `size` bytes. Only one range is honoured: a list
// could ask for the same bytes many times over, so it gets the whole body, as does a header
// this service does not read. `last` is clamped to the body's end.
struct ByteRange {
  enum Kind { whole, partial, unsatisfiable } kind = whole;
  int64_t first = 0;
  int64_t last = 0;
};
ByteRange byteRange(const std::string& header, int64_t size);

// A header value without the blanks (spaces, tabs) around it.
std::string trimmed(std::string_view text);
// The items of a comma-separated header value, each trimmed; empty items kept.
std::vector<std::string> headerList(std::string_view value);

// "scheme://host[:port]" of a URL.
std::string origin(const std::string& url);

}  // namespace kavro::server
