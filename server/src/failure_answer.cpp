/*
 * Rethrows a captured exception to sort it by type, then logs its text and sends a JSON-free
 * choice of two fixed sentences, so the exception's own words stay in the log.
 */
#include "failure_answer.h"

#include "database.h"
#include "s3_client.h"

#include <iostream>

namespace kavro::server {

void answerFailure(const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
  std::string what = "unknown error";
  const char* unavailable = nullptr;
  try {
    // A null pointer throws nothing, so "unknown error" is logged and the answer is the plain 500.
    if (failure) std::rethrow_exception(failure);
  } catch (const DatabaseError& e) {
    what = e.what();
    unavailable = "The service cannot reach its database at the moment. Try again in a minute.";
  } catch (const S3Error& e) {
    what = e.what();
    // A storage status of 503 gives the retryable answer; 404 from a reachable store falls through
    // to 500.
    if (e.unreachable() || e.status() >= 500)
      unavailable = "The service cannot reach its storage at the moment. Try again in a minute.";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::cerr << "kavroferrow-server: " << req.method << " " << req.path << " failed: " << what << "\n";
  if (unavailable) {
    res.set_header("Retry-After", "5");
    return sendError(res, 503, "unavailable", unavailable);
  }
  sendError(res, 500, "server_error", "The server failed to handle the request.");
}

}  // namespace kavro::server
