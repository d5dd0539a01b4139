#pragma once
// The checks the routes make on what a client sends, apart from the routes so each can be
// driven on its own (the fuzz targets do).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace httplib {
struct Request;
}

namespace kavro::server {

struct ServerContext;
struct Transfer;

// An answer that turns a request away: status, error code, sentence.
struct Refusal {
  int status;
  std::string code;
  std::string message;
};

// A sentence for the first thing wrong with a create-transfer body; empty when it is sound.
std::string manifestProblem(const nlohmann::json& body);
// The same for a manifest's "password" member: its form and the bounds readers hold it to.
std::string passwordProblem(const nlohmann::json& member);
// The part numbers a part-URL body asks for, for a transfer of chunkCount parts.
std::optional<Refusal> partRangeProblem(const nlohmann::json& body, int64_t chunkCount,
                                        int64_t& from, int64_t& to);
// The ETags a complete body lists by part number, for a transfer of chunkCount parts.
std::optional<Refusal> completeParts(const nlohmann::json& body, int64_t chunkCount,
                                     std::map<int64_t, std::string>& etags);
// The sealed description a complete body brings for t, into meta: required while t awaits
// one (a one-pass send), refused when t was created with its own.
std::optional<Refusal> completionMeta(const nlohmann::json& body, const Transfer& t,
                                      std::optional<std::string>& meta);

struct LoginFields {
  std::string email, password, deviceId;
};
// The fields of a panel login body; absent when one is missing, not a text or empty.
std::optional<LoginFields> loginFields(const std::string& body);

// Everything about a presigned part PUT that can be decided from the request line and
// headers, before the body: signature, expiry, transfer, part number and length.
std::optional<Refusal> checkPut(ServerContext& ctx, const std::string& id,
                                const std::string& digits, const httplib::Request& req);

}  // namespace kavro::server
