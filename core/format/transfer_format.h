#pragma once
// The numbers and labels of the sealed transfer format (see core/FORMAT.md). Plain C++ so
// that the service, which speaks the format without the engine's Qt types, uses the same
// values; the receiving page's copies are checked against this file by its tests.

#include <cstdint>
#include <string_view>

namespace kavro::format {

inline constexpr int kVersion = 1;
// Every part but the last holds this many bytes of the file.
inline constexpr int64_t kChunkSize = 8388608;
// The Poly1305 tag each sealed part and the sealed description carry after their bytes.
inline constexpr int64_t kTagSize = 16;
inline constexpr int64_t kMaxSealedPart = kChunkSize + kTagSize;
inline constexpr int kKeySize = 32;
inline constexpr int kTransferIdSize = 16;
inline constexpr int kNonceSize = 24;

// HKDF-SHA256 info strings of the data and metadata keys (salt: the transfer id).
inline constexpr std::string_view kDataKeyInfo = "kavroferrow/v1/data";
inline constexpr std::string_view kMetaKeyInfo = "kavroferrow/v1/meta";
// Associated-data prefixes: parts, and the sealed description.
inline constexpr std::string_view kChunkAadPrefix = "kavroferrow/v1/chunk";
inline constexpr std::string_view kMetaAadPrefix = "kavroferrow/v1/meta";
// The sealed description's nonce counter: all 64 bits set, which no part index reaches.
inline constexpr int64_t kMetaCounter = -1;
// The counter of the description a one-pass send creates its transfer with, before the
// file's digest exists: one below kMetaCounter, so the two descriptions, which differ, never
// share a nonce. That description is never handed to a receiver.
inline constexpr int64_t kDigestlessMetaCounter = -2;

// A password's stretching, as the manifest's "password" member names it: libsodium's
// crypto_pwhash with Argon2id 1.3, the key appended to the link's key as HKDF's input.
// Readers and the service refuse parameters outside these bounds, so a hostile manifest
// cannot make a receiver stretch for hours or take gigabytes of memory.
inline constexpr std::string_view kPasswordAlg = "argon2id13";
inline constexpr int64_t kPasswordOpsMin = 1, kPasswordOpsMax = 10;
inline constexpr int64_t kPasswordMemMin = 8192, kPasswordMemMax = 268435456;
inline constexpr int kPasswordSaltSize = 16;
inline constexpr int kPasswordKeySize = 32;
// What a sender stretches with unless told otherwise.
inline constexpr int64_t kPasswordOpsDefault = 3, kPasswordMemDefault = 67108864;

// Parts of a file of `size` bytes: one for an empty file.
// Written as (size - 1) / chunk + 1 so sizes near the 64-bit limit cannot overflow.
constexpr int64_t chunkCount(int64_t size) { return size <= 0 ? 1 : (size - 1) / kChunkSize + 1; }
// The sealed file: the file's bytes and one tag per part.
constexpr int64_t cipherSize(int64_t size) { return size + kTagSize * chunkCount(size); }

}  // namespace kavro::format
