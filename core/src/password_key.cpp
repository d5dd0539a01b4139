/*
 * Makes, stores and checks the cost and salt of a password, and derives the key from them. A
 * sender starts from generate() and toJson(); a reader gets the same values back through
 * fromJson(), and both sides need them unchanged for stretch() to give the same key. Malformed
 * parameters come back as nullopt, whereas a failed stretch throws.
 */
#include "password_key.h"

#include "keys.h"
#include "sodium.h"
#include "transfer_format.h"

#include <openssl/crypto.h>

#include <mutex>
#include <stdexcept>

namespace kavro {

namespace {

// Loaded once for the process; a failed load is tried again on the next stretch.
std::shared_ptr<const Sodium> sodium() {
  static std::mutex lock;
  static std::shared_ptr<const Sodium> loaded;
  // Held during the load too, so simultaneous first callers wait for one load.
  std::lock_guard guard(lock);
  if (!loaded) {
    try {
      loaded = Sodium::load();
    } catch (const SodiumUnavailable& e) {
      throw std::runtime_error("This file is protected by a password, and opening it needs libsodium, which "
                               "could not be loaded (" + std::string(e.what()) + ").");
    }
  }
  return loaded;
}

}  // namespace

PasswordStretch PasswordStretch::generate() {
  return {format::kPasswordOpsDefault, format::kPasswordMemDefault,
          TransferKeys::randomBytes(format::kPasswordSaltSize)};
}

nlohmann::ordered_json PasswordStretch::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["alg"] = std::string(format::kPasswordAlg);
  j["opslimit"] = opslimit;
  j["memlimit"] = memlimit;
  j["salt"] = TransferKeys::b64u(salt).toStdString();
  return j;
}

std::optional<PasswordStretch> PasswordStretch::fromJson(const nlohmann::json& m) {
  const auto within = [&](const char* name, qint64 low, qint64 high) -> std::optional<qint64> {
    // The contains test must come first: operator[] on a const object requires the key to exist. A
    // fraction such as 3.0 is refused.
    if (!m.contains(name) || !m[name].is_number_integer()) return std::nullopt;
    const qint64 v = m[name].get<qint64>();
    if (v < low || v > high) return std::nullopt;
    return v;
  };
  if (!m.is_object() || !m.contains("alg") || m["alg"] != format::kPasswordAlg || !m.contains("salt") ||
      !m["salt"].is_string())
    return std::nullopt;
  // Bounds the time and memory a manifest can demand before any stretching starts.
  const auto ops = within("opslimit", format::kPasswordOpsMin, format::kPasswordOpsMax);
  const auto mem = within("memlimit", format::kPasswordMemMin, format::kPasswordMemMax);
  if (!ops || !mem) return std::nullopt;
  QByteArray salt;
  try {
    salt = TransferKeys::fromB64u(QString::fromStdString(m["salt"].get<std::string>()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (salt.size() != format::kPasswordSaltSize) return std::nullopt;
  return PasswordStretch{*ops, *mem, salt};
}

QByteArray PasswordStretch::stretch(const QString& password) const {
  // The fields are public, so a salt may not have passed fromJson(); pwhash gets no salt length
  // and would read past a short one.
  if (salt.size() != format::kPasswordSaltSize)
    throw std::invalid_argument("a password's salt must be 16 bytes");
  const auto s = sodium();
  // An e followed by a combining accent becomes the single character é, giving the same bytes
  // either way.
  QByteArray text = password.normalized(QString::NormalizationForm_C).toUtf8();
  QByteArray key(format::kPasswordKeySize, Qt::Uninitialized);
  const int failed = s->pwhash(reinterpret_cast<unsigned char*>(key.data()), quint64(key.size()), text.constData(),
                               quint64(text.size()), reinterpret_cast<const unsigned char*>(salt.constData()),
                               quint64(opslimit), size_t(memlimit), s->pwhash_alg_argon2id13());
  // Wiped before the result is looked at, so the failure path leaves no UTF-8 copy either.
  OPENSSL_cleanse(text.data(), size_t(text.size()));
  if (failed)
    throw std::runtime_error("There was not enough memory to check the password (" +
                             std::to_string(memlimit >> 20) + " MiB are needed). Close other programs and try again.");
  return key;
}

}  // namespace kavro
