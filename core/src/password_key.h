#pragma once
// A password that is part of a transfer's key: how the manifest says it is stretched, and
// the stretching itself (libsodium's Argon2id). The stretched key is appended to the link's
// key as HKDF's input (TransferKeys::derive), so neither the link nor the password opens
// the file alone, and the service, which holds only these parameters, cannot test a guess
// faster than Argon2id allows.

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

#include <optional>

namespace kavro {

struct PasswordStretch {
  qint64 opslimit = 0;
  qint64 memlimit = 0;  // bytes
  QByteArray salt;      // 16 bytes

  // A fresh random salt with the sender's default cost.
  static PasswordStretch generate();
  // The manifest's member: {"alg":"argon2id13","opslimit","memlimit","salt"} in this order.
  nlohmann::ordered_json toJson() const;
  // The member as a manifest carries it; nullopt when its form or a bound is not this
  // version's (alg, opslimit 1..10, memlimit 8192..256 MiB, a 16-byte salt).
  static std::optional<PasswordStretch> fromJson(const nlohmann::json& member);

  // The 32-byte key of this password (as UTF-8 in Unicode NFC, so that the same word typed
  // on any system gives the same key). Takes memlimit bytes and a noticeable time: call it
  // off the event loop. std::runtime_error with a sentence when libsodium is missing or
  // the memory cannot be had.
  QByteArray stretch(const QString& password) const;
};

}  // namespace kavro
