/*
 * Talks to an S3-compatible object store over libcurl and makes presigned URLs that let others
 * transfer object bytes directly. Requests to the store go through call(), which signs them, sends
 * them and returns status, headers and body; it throws only when no answer came. Each operation
 * then judges the status itself and hands a failure to refused(), which turns the store's XML
 * error into an S3Error. The presign methods send nothing: they compute a URL from the
 * configuration and the times given. Apart from the configuration, scheme and host fixed in the
 * constructor, calls share no state.
 */
#include "s3_client.h"

#include "codec.h"
#include "sigv4.h"

#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

namespace kavro::server {

namespace {

// 604800 seconds. presign refuses anything longer before it signs.
constexpr int64_t kMaxPresignSeconds = 7 * 24 * 3600;  // SigV4's limit for X-Amz-Expires

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The cast matters: std::tolower is undefined for negative values, which a plain char holds for
// bytes above 127 where char is signed.
std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Content-MD5: the bucket configuration calls require it.
std::string base64Md5(const std::string& data) {
  // Sized for the largest digest OpenSSL has; MD5 fills 16 bytes, which encode to 24 characters.
  // The output buffer has one byte more than the text, for the NUL that EVP_EncodeBlock appends.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(out, digest, int(length));
  return std::string(reinterpret_cast<char*>(out), size_t(written));
}

// curl_global_init is not safe to run beside other threads using curl; once, before any.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl may deliver a body in several pieces, so each is appended. Returning anything but the full
// byte count would make curl abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called by curl once per header line. Names are stored in lower case because servers differ in
// their spelling, and headObject looks up "content-length". Lines without a colon, such as the
// status line and the closing blank one, are skipped; a repeated header keeps its last value.
size_t appendHeader(char* data, size_t size, size_t count, void* out) {
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    // A value of nothing but blanks has no first character to cut from, so it becomes empty.
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[lower(line.substr(0, colon))] = value;
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

S3Client::S3Client(S3Config config) : _config(std::move(config)) {
  std::string rest;
  const std::string& endpoint = _config.endpoint;
  if (endpoint.rfind("http://", 0) == 0) {
    _scheme = "http";
    rest = endpoint.substr(7);
  } else if (endpoint.rfind("https://", 0) == 0) {
    _scheme = "https";
    rest = endpoint.substr(8);
  } else {
    throw std::invalid_argument("The object store's endpoint \"" + endpoint +
                                "\" must begin with http:// or https://.");
  }
  // One closing slash is forgiven. A second one, or any path, query or user part, fails the test
  // below, since the host must be followed directly by the bucket.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos)
    throw std::invalid_argument("The object store's endpoint \"" + endpoint +
                                "\" must be a scheme, a host and an optional port only, as in "
                                "https://s3.example.com:9000 (buckets are addressed by path).");
  // Clients leave the scheme's own port out of the Host header they send, and the
  // signature covers that header.
  const std::string defaultPort = _scheme == "http" ? ":80" : ":443";
  // Turns s3.example.com:443 into s3.example.com for https, but leaves :443 in place for http. The
  // size test keeps an endpoint made of the port alone from ending up empty.
  if (rest.size() > defaultPort.size() && rest.compare(rest.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
    rest.resize(rest.size() - defaultPort.size());
  // Every URL and every signed host header uses this one spelling, so they cannot differ.
  _host = lower(rest);
  if (_config.bucket.empty()) throw std::invalid_argument("The object store's bucket is not set.");
  initCurl();
}

// An empty key addresses the bucket itself, as in "/bucket"; otherwise the result is
// "/bucket/key". The path is not encoded here: call and presign encode it for the URL and pass it
// raw to the signing code.
std::string S3Client::path(const std::string& key) const {
  return "/" + _config.bucket + (key.empty() ? "" : "/" + key);
}

// Throws S3Error with status 0 when no HTTP answer arrived. Any answer, even a 403 or a 500, is
// returned, so the caller must check the status.
S3Client::Response S3Client::call(const std::string& operation, const std::string& method, const std::string& key,
                                  const Pairs& query, const std::string& body, const Pairs& extraHeaders) const {
  sigv4::Request request;
  request.method = method;
  request.path = path(key);
  request.query = query;
  request.payloadHash = hex(sha256(body));
  // Read once, because the x-amz-date header and the signature must carry the same time.
  const std::string date = sigv4::amzDate(std::time(nullptr));
  request.headers = {{"host", _host}, {"x-amz-date", date}, {"x-amz-content-sha256", request.payloadHash}};
  // Added before signing, so headers such as content-md5 are covered by the signature.
  for (const auto& header : extraHeaders) request.headers.push_back(header);
  const sigv4::Credentials credentials{_config.accessKey, _config.secretKey, _config.region};

  // The URL must name the same path and query that were signed; a change to one side alone makes
  // the store answer SignatureDoesNotMatch.
  std::string url = _scheme + "://" + _host + sigv4::uriEncode(request.path, true);
  for (size_t i = 0; i < query.size(); ++i)
    url += (i ? "&" : "?") + sigv4::uriEncode(query[i].first) + "=" + sigv4::uriEncode(query[i].second);

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    // curl returns the head of the list, which is the same pointer once the list has an entry.
    // Releasing before the reset keeps unique_ptr from freeing the very list it is about to hold.
    // On failure the old list is still owned and is freed as usual.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    headers.release();
    headers.reset(grown);
  };
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
  addHeader("Authorization: " + sigv4::authorization(request, credentials, date));
  // A name with nothing after the colon tells curl to leave that header out. Otherwise it would
  // add its own form type to a POST, even one with an empty body.
  addHeader(body.empty() ? "Content-Type:" : "Content-Type: application/xml");
  addHeader("Expect:");  // no 100-continue round trip for these small bodies

  // A handle per call: nothing shared between the service's worker threads, and these calls
  // are few (a handful per transfer; part bytes never pass here), so a pool of kept
  // connections would buy little for its locking.
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  // The header list is declared before the handle, so it is freed after it; curl does not copy the
  // list and needs it as long as the handle may use it.
  if (!curl) throw std::bad_alloc();
  Response response;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM, as threads need
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(_config.timeoutMs));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(_config.connectTimeoutMs));
  // Limits curl to the two schemes the constructor accepts.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!_config.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, _config.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  // NOBODY makes curl send HEAD and not wait for a body. Setting the method name alone would leave
  // it waiting for the bytes that Content-Length announces.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "PUT" || method == "POST") {
      // curl keeps this pointer and does not copy the data, so body must outlive the perform call.
      // The explicit size lets an empty body go out as length 0. CUSTOMREQUEST still decides the
      // method, so a PUT stays a PUT.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
  }

  const CURLcode result = curl_easy_perform(h);
  if (result != CURLE_OK) {
    // curl does not fill the buffer for every failure, so the general text for the code stands in
    // when it is empty.
    const std::string detail = error[0] ? error : curl_easy_strerror(result);
    if (result == CURLE_PEER_FAILED_VERIFICATION)
      throw S3Error("The object store at " + _config.endpoint + " presented a certificate that cannot be trusted (" +
                        detail + "); give the CA that signed it with --s3-ca-file, or fix the store's certificate.",
                    0, "");
    if (result == CURLE_OPERATION_TIMEDOUT)
      throw S3Error("The object store at " + _config.endpoint + " did not answer " + operation + " within " +
                        std::to_string(_config.timeoutMs) + " ms (" + detail +
                        "); check that the store is running and not overloaded.",
                    0, "");
    throw S3Error("The object store at " + _config.endpoint + " cannot be reached (" + detail +
                      "); check the endpoint in the configuration and that the store is running.",
                  0, "");
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Throws on every path, and the callers rely on that: they go on after it as if the answer had
// been good. An answer without XML, such as any to a HEAD, is reported as "HTTP 403" or the like
// with an empty code.
void S3Client::refused(const std::string& operation, const Response& response) const {
  std::string code, message;
  pugi::xml_document xml;
  if (!response.body.empty() && xml.load_buffer(response.body.data(), response.body.size())) {
    code = xml.child("Error").child_value("Code");
    message = xml.child("Error").child_value("Message");
  }
  std::string reason = code.empty() ? "HTTP " + std::to_string(response.status) : code;
  if (!message.empty()) reason += " (" + message + ")";
  std::string hint;
  if (code == "AccessDenied" || code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch")
    hint = "; check the access key, the secret key and the region in the configuration";
  else if (code == "NoSuchBucket")
    hint = "; create the bucket " + _config.bucket + " or correct its name in the configuration";
  throw S3Error("The object store at " + _config.endpoint + " refused " + operation + ": " + reason + hint + ".",
                int(response.status), code);
}

void S3Client::createBucket() const {
  std::string body;
  // Outside AWS's first region the bucket names its region, or AWS refuses it.
  if (!_config.region.empty() && _config.region != "us-east-1")
    body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
           xmlEscape(_config.region) + "</LocationConstraint></CreateBucketConfiguration>";
  const Response response = call("CreateBucket", "PUT", "", {}, body);
  if (response.status / 100 == 2) return;
  // refused does the parsing, so the error code is read from its exception. A bucket this account
  // already owns counts as success, which makes the call repeatable; any other refusal is passed
  // on.
  try {
    refused("CreateBucket", response);
  } catch (const S3Error& error) {
    if (error.code() == "BucketAlreadyOwnedByYou") return;
    throw;
  }
}

std::string S3Client::createMultipartUpload(const std::string& key) const {
  const Response response = call("CreateMultipartUpload", "POST", key, {{"uploads", ""}});
  if (response.status / 100 != 2) refused("CreateMultipartUpload", response);
  pugi::xml_document xml;
  std::string uploadId;
  // A body that is not XML or has another root leaves the id empty. That is caught here, since no
  // part could be uploaded or completed without an id.
  if (xml.load_buffer(response.body.data(), response.body.size()))
    uploadId = xml.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (uploadId.empty())
    throw S3Error("The object store at " + _config.endpoint +
                      " answered CreateMultipartUpload without an upload id; is the endpoint an S3 store?",
                  int(response.status), "");
  return uploadId;
}

void S3Client::completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                       const std::map<int, std::string>& partEtags) const {
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // The map runs in ascending part number, the order S3 demands; a list out of order is refused
  // with InvalidPartOrder.
  for (const auto& [number, etag] : partEtags)
    body += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + xmlEscape(etag) + "</ETag></Part>";
  body += "</CompleteMultipartUpload>";
  const Response response = call("CompleteMultipartUpload", "POST", key, {{"uploadId", uploadId}}, body);
  // Only a 500 costs the extra request. If the parts can still be listed, the original 500 goes on
  // to refused below, so the caller sees the store's own error.
  if (response.status == 500) {
    // Ceph 16 answers the completion of an aborted upload with InternalError ("already in
    // progress") where S3 answers NoSuchUpload; asking for its parts tells the two apart
    // (a 404, though Ceph's code for it is NoSuchKey).
    const Response parts = call("ListParts", "GET", key, {{"max-parts", "1"}, {"uploadId", uploadId}});
    if (parts.status == 404)
      throw S3Error("The object store at " + _config.endpoint +
                        " refused CompleteMultipartUpload: NoSuchUpload (the upload was aborted, expired or "
                        "never began).",
                    404, "NoSuchUpload");
  }
  if (response.status / 100 != 2) refused("CompleteMultipartUpload", response);
  // S3 may answer 200 and still fail, with an <Error> for a body.
  pugi::xml_document xml;
  // The error thrown here carries status 200, so a caller must go by the code, not the status, to
  // learn what went wrong.
  if (xml.load_buffer(response.body.data(), response.body.size()) && xml.child("Error"))
    refused("CompleteMultipartUpload", response);
}

// Collects all pages into one map keyed by part number. A 404 on any page throws, and what was
// gathered so far is dropped.
std::map<int, S3Client::StoredPart> S3Client::listParts(const std::string& key, const std::string& uploadId) const {
  std::map<int, StoredPart> parts;
  // The marker is the last part number already seen, and parts begin at 1, so 0 asks for the first
  // page.
  std::string marker = "0";
  for (;;) {
    const Response response =
        call("ListParts", "GET", key, {{"part-number-marker", marker}, {"uploadId", uploadId}});
    if (response.status == 404) throw S3Error("The object store at " + _config.endpoint +
                                                  " refused ListParts: NoSuchUpload (the upload was aborted, "
                                                  "completed or never began).",
                                              404, "NoSuchUpload");
    if (response.status / 100 != 2) refused("ListParts", response);
    pugi::xml_document xml;
    if (!xml.load_buffer(response.body.data(), response.body.size()))
      throw S3Error("The object store at " + _config.endpoint + " answered ListParts with something other than XML.",
                    int(response.status), "");
    auto result = xml.child("ListPartsResult");
    for (auto part : result.children("Part"))
      parts[part.child("PartNumber").text().as_int()] =
          StoredPart{part.child("ETag").text().as_string(), part.child("Size").text().as_ullong()};
    std::string next = result.child("NextPartNumberMarker").text().as_string();
    // Stops when the store says the list is whole, and also when it claims more but gives no new
    // marker; asking again with the same one would loop for ever.
    if (std::string(result.child("IsTruncated").text().as_string()) != "true" || next.empty() || next == marker)
      return parts;
    marker = next;
  }
}

// Unlike deleteObject, this reports an upload the store no longer knows: its 404 becomes an
// S3Error, which the caller must expect when aborting twice.
void S3Client::abortMultipartUpload(const std::string& key, const std::string& uploadId) const {
  const Response response = call("AbortMultipartUpload", "DELETE", key, {{"uploadId", uploadId}});
  if (response.status / 100 != 2) refused("AbortMultipartUpload", response);
}

void S3Client::deleteObject(const std::string& key) const {
  // Deleting what is not there succeeds, as it does in S3.
  const Response response = call("DeleteObject", "DELETE", key, {});
  if (response.status / 100 != 2) refused("DeleteObject", response);
}

// Succeeds quietly when the bucket can be reached with these keys. The answer to a HEAD has no
// body, so a failure shows only its status number and gets none of the hints.
void S3Client::headBucket() const {
  const Response response = call("HeadBucket", "HEAD", "", {});
  if (response.status / 100 != 2) refused("HeadBucket", response);
}

// nullopt means the store answered 404; other refusals throw, so a denied request is not taken for
// a missing object.
std::optional<uint64_t> S3Client::headObject(const std::string& key) const {
  const Response response = call("HeadObject", "HEAD", key, {});
  if (response.status == 404) return std::nullopt;
  if (response.status / 100 != 2) refused("HeadObject", response);
  const auto length = response.headers.find("content-length");
  // Only digits pass, because stoull would accept a leading sign or trailing text. A number too
  // large for it still throws std::out_of_range.
  if (length == response.headers.end() || length->second.empty() ||
      length->second.find_first_not_of("0123456789") != std::string::npos)
    throw S3Error("The object store at " + _config.endpoint + " answered HeadObject without the object's size.",
                  int(response.status), "");
  return std::stoull(length->second);
}

std::string S3Client::presign(const std::string& method, const std::string& key, Pairs query, Pairs headers,
                              int64_t expiresAt, int64_t signedAt) const {
  // The lifetime is the difference of the two times: signed at 400 and expiring at 1000 gives 600
  // seconds. Equal or reversed times give less than 1 and throw.
  const int64_t seconds = expiresAt - signedAt;
  if (seconds < 1 || seconds > kMaxPresignSeconds)
    throw std::invalid_argument("A presigned URL lives between 1 second and 7 days; asked for " +
                                std::to_string(seconds) + " s.");
  sigv4::Request request;
  request.method = method;
  request.path = path(key);
  request.query = std::move(query);
  request.headers = std::move(headers);
  // The host is signed too, so the URL works only against the endpoint as configured, not through
  // another name for the same store.
  request.headers.emplace_back("host", _host);
  const sigv4::Credentials credentials{_config.accessKey, _config.secretKey, _config.region};
  return _scheme + "://" + _host + sigv4::uriEncode(request.path, true) + "?" +
         sigv4::presignedQuery(request, credentials, sigv4::amzDate(signedAt), seconds);
}

// The length is among the signed headers, so the uploader must send exactly contentLength bytes;
// another size does not match the signature. Part number and upload id sit in the signed query and
// cannot be swapped either.
std::string S3Client::presignUploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                        uint64_t contentLength, int64_t expiresAt, int64_t signedAt) const {
  return presign("PUT", key, {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}},
                 {{"content-length", std::to_string(contentLength)}}, expiresAt, signedAt);
}

// No headers beyond the host are signed, so whoever holds the URL may add a Range header and fetch
// single pieces.
std::string S3Client::presignGet(const std::string& key, int64_t expiresAt, int64_t signedAt) const {
  return presign("GET", key, {}, {}, expiresAt, signedAt);
}

// Lets pages of one origin read objects from a browser: Range may be sent, and the exposed headers
// are those a script may read from the answer. The call replaces the bucket's whole CORS
// configuration, so rules set elsewhere are lost.
void S3Client::putBucketCors(const std::string& allowedOrigin) const {
  const std::string body =
      "<CORSConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><CORSRule>"
      "<AllowedOrigin>" + xmlEscape(allowedOrigin) + "</AllowedOrigin>"
      "<AllowedMethod>GET</AllowedMethod><AllowedMethod>HEAD</AllowedMethod>"
      "<AllowedHeader>Range</AllowedHeader>"
      "<ExposeHeader>Content-Range</ExposeHeader><ExposeHeader>ETag</ExposeHeader>"
      "<ExposeHeader>Content-Length</ExposeHeader>"
      "<MaxAgeSeconds>3600</MaxAgeSeconds>"
      "</CORSRule></CORSConfiguration>";
  const Response response = call("PutBucketCors", "PUT", "", {{"cors", ""}}, body, {{"content-md5", base64Md5(body)}});
  if (response.status / 100 != 2) refused("PutBucketCors", response);
}

// One number of days serves two rules: finished objects expire after it, and uploads never
// completed are aborted after it, which frees their parts. The empty prefix covers every object in
// the bucket, and the call replaces any lifecycle rules already there.
void S3Client::putBucketLifecycle(int days) const {
  // Checked here so that a bad setting fails with a clear sentence before any request is sent.
  if (days < 1) throw std::invalid_argument("Objects in the store expire after at least 1 day; asked for " +
                                            std::to_string(days) + ".");
  const std::string n = std::to_string(days);
  const std::string body =
      "<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Rule>"
      "<ID>kavro-expiry</ID><Filter><Prefix></Prefix></Filter><Status>Enabled</Status>"
      "<Expiration><Days>" + n + "</Days></Expiration>"
      "<AbortIncompleteMultipartUpload><DaysAfterInitiation>" + n + "</DaysAfterInitiation>"
      "</AbortIncompleteMultipartUpload>"
      "</Rule></LifecycleConfiguration>";
  const Response response =
      call("PutBucketLifecycleConfiguration", "PUT", "", {{"lifecycle", ""}}, body, {{"content-md5", base64Md5(body)}});
  if (response.status / 100 != 2) refused("PutBucketLifecycleConfiguration", response);
}

}  // namespace kavro::server
