/*
 * Gives the crypto tests their inputs and an independent way to check results. Vector files become
 * maps of hex text that hex() turns into bytes, while pattern() makes repeatable data of a chosen
 * size. sodiumOpen() decrypts through the one library instance that sodium() loads and shares.
 */
#pragma once
// Shared by the crypto tests: known-answer files from tests/data, hex, and opening sealed
// bytes with libsodium's decrypt (the operation the receiving side performs).

#include "sodium.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

using Record = std::map<std::string, std::string>;

// "name = value" lines; a blank line ends a record; "#" lines are comments.
inline std::vector<Record> readVectors(const char* file) {
  QFile f(QStringLiteral(KAVRO_TEST_DATA "/") + QString::fromLatin1(file));
  if (!f.open(QIODevice::ReadOnly)) {
    // Fails the test but still returns, so callers must check the record count before indexing.
    ADD_FAILURE() << "cannot open " << f.fileName().toStdString();
    return {};
  }
  std::vector<Record> out;
  Record current;
  for (const QByteArray& raw : f.readAll().split('\n')) {
    const QByteArray line = raw.trimmed();
    // Skipped before the blank-line check, so a comment inside a record does not split it.
    if (line.startsWith('#')) continue;
    if (line.isEmpty()) {
      // Several blank lines in a row add no empty records.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      continue;
    }
    // Splits at the first '=', so a value may contain more of them; a name repeated within a
    // record keeps its last value.
    const int eq = line.indexOf('=');
    if (eq < 0) {
      ADD_FAILURE() << file << ": malformed line " << line.toStdString();
      continue;
    }
    current[line.left(eq).trimmed().toStdString()] = line.mid(eq + 1).trimmed().toStdString();
  }
  // The last record needs no blank line after it.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// fromHex skips characters that are not hex digits, so a typo shortens the result instead of
// failing.
inline QByteArray hex(const std::string& h) { return QByteArray::fromHex(QByteArray::fromStdString(h)); }

// Deterministic filler so failures are reproducible.
inline QByteArray pattern(qsizetype n, quint32 seed) {
  QByteArray b(n, Qt::Uninitialized);
  // Seed 0 starts at 1; a state of zero would stay zero through every shift and xor below.
  quint32 x = seed * 2654435761u + 1;
  for (qsizetype i = 0; i < n; ++i) {
    x ^= x << 13; x ^= x >> 17; x ^= x << 5;
    b[i] = char(x);
  }
  return b;
}

inline std::shared_ptr<const Sodium> sodium() {
  // Loaded on first use; if loading throws, the next call tries again.
  static std::shared_ptr<const Sodium> s = Sodium::load();
  return s;
}

// The plaintext, or nothing when authentication fails.
inline std::optional<QByteArray> sodiumOpen(const QByteArray& key, const QByteArray& nonce,
                                            const QByteArray& sealed, const QByteArray& ad) {
  // The C call takes no length for key or nonce, so wrong sizes must be stopped here. Sealed bytes
  // end in a 16-byte tag, so 16 bytes open to an empty plaintext and fewer cannot be valid.
  if (sealed.size() < 16 || key.size() != 32 || nonce.size() != 24) return std::nullopt;
  QByteArray out(sealed.size() - 16, Qt::Uninitialized);
  unsigned long long len = 0;
  auto u = [](const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); };
  if (sodium()->aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &len, nullptr, u(sealed),
          sealed.size(), u(ad), ad.size(), u(nonce), u(key)) != 0)
    return std::nullopt;
  out.resize(qsizetype(len));
  return out;
}

// The marker text makes a missing exception show up as a plain mismatch; anything not derived from
// std::exception passes through.
template <typename F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace kavro::test
