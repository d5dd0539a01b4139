// The account panel's sign-in and sign-out. The access token handed out here is the bearer
// token the transfer API accepts.

#include "client_address.h"
#include "request_checks.h"
#include "server_context.h"

namespace kavro::server {

namespace {

// Both routes answer through here, so no-store is on each answer, above all the one that carries
// the token.
void panelAnswer(httplib::Response& res, int status, Json body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

void login(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  // Said as such, so that a client does not take it for a wrong password.
  if (!ctx.accounts.offered())
    return panelAnswer(res, 404, Json{{"status", false}, {"message", "This service offers no sign-in."}});
  // Checked before parsing, so an oversized body costs no JSON work.
  if (req.body.size() > kMaxJsonBody)
    return panelAnswer(res, 413, Json{{"status", false}, {"message", "The request is too large."}});
  auto fields = loginFields(req.body);
  // A JSON string can carry a NUL through an escape, so the decoded fields are checked, not the
  // raw body. Testing fields first keeps the dereferences valid when loginFields returned nothing;
  // that case gets its 422 below.
  if (fields && (containsNul(fields->email) || containsNul(fields->password) || containsNul(fields->deviceId)))
    return panelAnswer(res, 400, Json{{"status", false}, {"message", kNulMessage}});
  if (!fields)
    return panelAnswer(res, 422, Json{{"status", false},
                                      {"message", "The email, password and device_id fields are required."}});

  auto result = ctx.accounts.login(fields->email, fields->password, fields->deviceId,
                                   addressKey(clientAddress(req, ctx.options.trustedProxies)));
  switch (result.status) {
    case Accounts::LoginStatus::ok:
      return panelAnswer(res, 200, Json{{"status", true},
                                        {"access_token", result.token},
                                        {"token_type", "Bearer"},
                                        {"user", Json{{"email", result.email}, {"plan", result.plan}}}});
    case Accounts::LoginStatus::wrongCredentials:
      return panelAnswer(res, 401, Json{{"status", false}, {"message", "These credentials do not match our records."}});
    case Accounts::LoginStatus::rateLimited: {
      res.set_header("Retry-After", std::to_string(result.retryAfter));
      // Rounds up, so the wait told is not shorter than the real one: 61 seconds give (61 + 59) /
      // 60 = 2 minutes, 60 give a minute, and 59 are told as seconds. Retry-After keeps the exact
      // number.
      int64_t minutes = (result.retryAfter + 59) / 60;
      std::string when = result.retryAfter <= 1  ? std::string("a second")
                         : result.retryAfter < 60 ? std::to_string(result.retryAfter) + " seconds"
                         : minutes == 1         ? std::string("a minute")
                                                : std::to_string(minutes) + " minutes";
      return panelAnswer(res, 429, Json{{"status", false},
                                        {"message", "Too many failed sign-ins from here. Try again in " + when + "."}});
    }
    case Accounts::LoginStatus::deviceLimit:
      return panelAnswer(res, 403, Json{{"status", false},
                                        {"message", "This account has reached its device limit of " +
                                                        std::to_string(ctx.accounts.maxDevices()) + " devices."}});
  }
}

void logout(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string token = bearerToken(req);
  // The empty token is ruled out first, so Accounts::logout is not called without one; a token it
  // refuses gets the same 401.
  if (token.empty() || !ctx.accounts.logout(token))
    return panelAnswer(res, 401, Json{{"status", false}, {"message", "Unauthenticated."}});
  panelAnswer(res, 200, Json{{"status", true}, {"message", "Signed out."}});
}

}  // namespace

std::optional<LoginFields> loginFields(const std::string& body) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is no object, so
  // each lookup below yields nullopt instead of throwing.
  auto json = nlohmann::json::parse(body, nullptr, false);
  auto text = [&](const char* key) -> std::optional<std::string> {
    // The order matters: on a json that is not const, operator[] would add a null for a missing
    // key, and it throws for an array.
    if (!json.is_object() || !json.contains(key) || !json[key].is_string()) return std::nullopt;
    return json[key].get<std::string>();
  };
  auto email = text("email"), password = text("password"), deviceId = text("device_id");
  // An empty password counts as given and is left to the sign-in to judge; an empty email or
  // device_id counts as missing.
  if (!email || !password || !deviceId || email->empty() || deviceId->empty()) return std::nullopt;
  return LoginFields{*email, *password, *deviceId};
}

void addPanelRoutes(httplib::Server& server, ServerContext& ctx) {
  // The handlers keep a reference to ctx, so it must outlive the server's use of them.
  server.Post("/api/login", [&ctx](const httplib::Request& req, httplib::Response& res) { login(ctx, req, res); });
  server.Post("/api/logout", [&ctx](const httplib::Request& req, httplib::Response& res) { logout(ctx, req, res); });
}

}  // namespace kavro::server
