// kavro_seal_upload: seals a file with the core's format (keys, part cipher, manifest) and
// sends it through the reference service's transfer API and presigned part URLs, as the
// app does. Prints {"link", "id", "ownerToken", "sha256"} as JSON; the link carries "#k=".
//
//   kavro_seal_upload --server http://127.0.0.1:PORT --file PATH [--name NAME] [--mime TYPE]
//                     [--wrong-digest] [--max-downloads N] [--password TEXT]
//
// --wrong-digest records a digest in the sealed description that is not the file's, so the
// receiving page's final check has something to catch. --max-downloads asks the service to
// allow that many downloads; --password makes the keys take that password, stretched with
// the sender's default cost.

#include "aead.h"
#include "chunk_cipher.h"
#include "keys.h"
#include "layout.h"
#include "manifest.h"
#include "sha256.h"

// Has to stand above the httplib include: the header supplies its own default when this is
// undefined. With it on, small writes go out at once and do not wait for earlier data to be
// acknowledged.
#define CPPHTTPLIB_TCP_NODELAY true
#include <httplib.h>

#include <QFile>
#include <QFileInfo>

#include <ctime>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace {

std::string pathOf(const std::string& url) {
  auto scheme = url.find("://");
  return url.substr(url.find('/', scheme == std::string::npos ? 0 : scheme + 3));
}

// Tests for a missing answer first, because a Result without a response must not be dereferenced.
// An empty body becomes a null value; any other body has to be JSON, or the parse throws.
nlohmann::json checked(const httplib::Result& r, int status, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": no answer (" + httplib::to_string(r.error()) + ")");
  if (r->status != status)
    throw std::runtime_error(std::string(what) + ": HTTP " + std::to_string(r->status) + " " + r->body);
  return r->body.empty() ? nlohmann::json() : nlohmann::json::parse(r->body);
}

int run(const std::vector<std::string>& args) {
  std::string server, path, name, mime = "application/octet-stream";
  bool wrongDigest = false;
  int maxDownloads = 0;
  std::optional<std::string> password;
  for (size_t i = 0; i < args.size(); ++i) {
    // Moves `i` onto the value, so the loop's own increment then lands on the next flag. Whatever
    // follows is taken as the value, even another flag: "--name --mime" sets the name to "--mime".
    auto value = [&] {
      if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
      return args[++i];
    };
    if (args[i] == "--server") server = value();
    else if (args[i] == "--file") path = value();
    else if (args[i] == "--name") name = value();
    else if (args[i] == "--mime") mime = value();
    else if (args[i] == "--wrong-digest") wrongDigest = true;
    else if (args[i] == "--max-downloads") maxDownloads = std::stoi(value());
    else if (args[i] == "--password") password = value();
    else throw std::invalid_argument("unknown argument " + args[i]);
  }
  if (server.empty() || path.empty()) throw std::invalid_argument("--server and --file are required");

  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot open " + path);
  kavro::Sha256 hash;
  // Reads 1 MiB at a time, so memory use does not grow with the file. It leaves the position at
  // the end, which is why the upload loop seeks before reading.
  for (QByteArray block; !(block = file.read(1 << 20)).isEmpty();) hash.update(block);

  auto aead = std::make_shared<kavro::PortableAead>();
  auto keys = kavro::TransferKeys::generate();
  std::optional<kavro::PasswordStretch> stretch;
  if (password) {
    stretch = kavro::PasswordStretch::generate();
    // Mixes the password into the key and transfer ID already generated, so those stay random. The
    // same `stretch` goes to Manifest::seal below; without a password it stays empty.
    keys = kavro::TransferKeys::derive(keys.key(), keys.transferId(), stretch->stretch(QString::fromStdString(*password)));
  }
  kavro::ChunkLayout layout(file.size());
  kavro::PrivateMeta meta;
  meta.name = name.empty() ? QFileInfo(file).fileName() : QString::fromStdString(name);
  meta.size = file.size();
  meta.mime = QString::fromStdString(mime);
  // 64 zeros have the length of a hex SHA-256. Only the sealed description gets them: the "sha256"
  // printed at the end is still the file's real digest.
  meta.sha256 = wrongDigest ? QString(64, QChar('0')) : hash.hexDigest();
  meta.created = std::time(nullptr);
  auto manifest = kavro::Manifest::seal(keys, layout, meta, *aead, stretch);

  httplib::Client http(server);
  http.set_read_timeout(60);
  // The sizes are read back from the sealed manifest, so the outer fields cannot disagree with the
  // manifest sent beside them.
  nlohmann::ordered_json body{{"chunkSize", manifest.chunkSize},
                              {"chunkCount", manifest.chunkCount},
                              {"cipherSize", manifest.cipherSize},
                              {"manifest", manifest.toJson()},
                              {"deviceId", kavro::TransferKeys::b64u(kavro::TransferKeys::randomBytes(16)).toStdString()}};
  // Zero or a negative number leaves the field out, so the service applies its own rule.
  if (maxDownloads > 0) body["maxDownloads"] = maxDownloads;
  auto created = checked(http.Post("/v1/transfers", body.dump(), "application/json"), 201, "create");
  const std::string id = created["id"], ownerToken = created["ownerToken"];

  kavro::ChunkCipher cipher(keys, layout, aead);
  nlohmann::json parts = nlohmann::json::array();
  // Holds one part in memory at a time. Indexes start at 0 for the layout and cipher but at 1 in
  // the API: i = 0 is reported as n = 1.
  for (qint64 i = 0; i < layout.count(); ++i) {
    if (!file.seek(i * layout.chunkSize())) throw std::runtime_error("cannot seek in " + path);
    QByteArray plain = file.read(layout.plainSize(i));
    QByteArray sealed = cipher.encrypt(i, plain);
    std::string url = created["parts"][size_t(i)]["url"];
    // The explicit length matters because sealed bytes can contain zeros, which would cut short a
    // string built from a plain pointer. The request goes to the --server host, whatever host the
    // URL names.
    auto r = http.Put(pathOf(url), std::string(sealed.constData(), size_t(sealed.size())), "application/octet-stream");
    checked(r, 200, "part upload");
    parts.push_back({{"n", i + 1}, {"etag", r->get_header_value("ETag")}});
  }
  // Runs only after every part was accepted, since it lists the ETag of each.
  auto done = checked(http.Post(("/v1/transfers/" + id + "/complete").c_str(), {{"X-Owner-Token", ownerToken}},
                                nlohmann::json{{"parts", parts}}.dump(), "application/json"),
                      200, "complete");

  // The key fragment is joined to the link here, on the client; browsers do not send what follows
  // "#" to a server.
  std::cout << nlohmann::ordered_json{{"link", done["link"].get<std::string>() + "#k=" + keys.fragment().toStdString()},
                                      {"id", id},
                                      {"ownerToken", ownerToken},
                                      {"sha256", hash.hexDigest().toStdString()}}
                   .dump()
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    // Errors go to stderr with exit code 1, so stdout carries nothing but the JSON of a successful
    // run.
    std::cerr << "kavro_seal_upload: " << e.what() << "\n";
    return 1;
  }
}
