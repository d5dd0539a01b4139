#pragma once
// The names of every keychain entry the application keeps, in one place: the engine, the
// transfer store and the account controller read and write the same entries, and a name
// spelt two ways would lose a secret silently.

#include <QLatin1StringView>
#include <QString>

namespace kavro::keychain {

// This installation's id, when the keychain accepted it (else it lives in a file).
inline constexpr QLatin1StringView deviceId{"device-id"};
// The signed-in account: the panel's access token (also the transfer API's bearer token)
// and the account's e-mail address.
inline constexpr QLatin1StringView accountToken{"halcyra-token"};
inline constexpr QLatin1StringView accountEmail{"halcyra-email"};

// Per transfer, the entry name is a prefix and the transfer id.
inline QString keyFragmentOf(const QString& id) { return QStringLiteral("k:") + id; }
inline QString ownerTokenOf(const QString& id) { return QStringLiteral("o:") + id; }
inline QString uploadIdOf(const QString& id) { return QStringLiteral("u:") + id; }

}  // namespace kavro::keychain
