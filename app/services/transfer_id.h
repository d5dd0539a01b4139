#pragma once
// Transfer ids become file names and keychain keys, so they are checked to be what they
// claim before anything touches the disk or the keychain.

#include <QString>

namespace kavro {

// True for the server's id (22 characters of unpadded base64url: a 16-byte transfer id)
// and for the temporary id of a transfer being prepared ("pending-" and decimal digits).
bool isTransferId(const QString& id);

// The id a transfer has while it is prepared, before the server names it; unique within
// this process.
QString newTemporaryId();
// Whether id is such a temporary id (the server has not created the transfer).
bool isTemporaryId(const QString& id);

// Throws std::invalid_argument unless isTransferId(id).
void checkTransferId(const QString& id);

}  // namespace kavro
