#pragma once
// The names of every keychain entry the application keeps, in one place: the engine, the
// transfer store and the account controller read and write the same entries, and a name
// spelt two ways would lose a secret silently. They are QStrings, so that passing one to a
// coroutine inside a co_await makes no temporary (GCC 12 mishandles those).

#include <QString>

namespace kavro::keychain {

// This installation's id, when the keychain accepted it (else it lives in a file).
inline const QString deviceId = QStringLiteral("device-id");
// The signed-in account: the panel's access token (also the transfer API's bearer token)
// and the account's e-mail address.
inline const QString accountToken = QStringLiteral("halcyra-token");
inline const QString accountEmail = QStringLiteral("halcyra-email");
// The account's plan as the transfer API last gave it, so an offline start shows the plan
// the account has rather than the free one (JSON: plan, maxBytes, ttlSeconds).
inline const QString accountPlan = QStringLiteral("halcyra-plan");

// Per transfer, the entry name is a prefix and the transfer id.
inline QString keyFragmentOf(const QString& id) { return QStringLiteral("k:") + id; }
inline QString ownerTokenOf(const QString& id) { return QStringLiteral("o:") + id; }
inline QString uploadIdOf(const QString& id) { return QStringLiteral("u:") + id; }
// The key stretched from a transfer's password, kept so that a resume seals the remaining
// parts under the same keys without asking again; the password itself is kept nowhere.
inline QString passwordKeyOf(const QString& id) { return QStringLiteral("p:") + id; }

}  // namespace kavro::keychain
