#pragma once
// What a client hears when a request failed inside the service: a database or store that
// does not answer is the service being briefly unavailable (503 with a short Retry-After, so
// the app tries again by itself and then says so), anything else a failure of the service.
// The log gets the whole reason; the client never does.

#include "http_util.h"

#include <exception>

namespace kavro::server {

void answerFailure(const httplib::Request& req, httplib::Response& res, std::exception_ptr failure);

}  // namespace kavro::server
