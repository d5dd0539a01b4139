#pragma once
// XChaCha20-Poly1305 (IETF) through OpenSSL: its ChaCha20-Poly1305 under the HChaCha20
// subkey of the key and the nonce's first 16 bytes, with the nonce 0,0,0,0 || nonce[16..24].
// OpenSSL has the AEAD (several times libsodium's speed where it has vector code for it)
// but not the key step, which is here. Callers check key and nonce sizes (32 and 24).

#include <QByteArray>
#include <QString>

namespace kavro {

// Whether this OpenSSL offers ChaCha20-Poly1305 (a FIPS-only provider does not).
bool opensslHasChaCha20Poly1305();
// "OpenSSL <version>" of the library in use.
QString opensslName();

// The plainSize bytes at data become ciphertext || 16-byte tag.
void opensslSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& associatedData,
                 unsigned char* data, qint64 plainSize);
// Opens size bytes (ciphertext || tag) in place; false when the tag does not authenticate.
bool opensslOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& associatedData,
                 unsigned char* data, qint64 size);

}  // namespace kavro
