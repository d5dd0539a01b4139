#pragma once
// Why a link could not be received, as a sentence for the person receiving. Raised by the
// share-link parser and the receiver; none of these is worth retrying.

#include <QString>

#include <stdexcept>

namespace kavro {

class ReceiveError : public std::runtime_error {
 public:
  enum class Kind {
    badLink,   // not a share link at all
    noKey,     // no "#k=" part
    badKey,    // a "#k=" part that is not a 32-byte key
    wrongKey,  // the key does not open the sealed description
    passwordNeeded,  // the transfer has a password and none was given
    wrongPassword,   // the link's key and the password given do not open the description
    notFound,
    revoked,
    expired,
    notReady,    // the sender has not finished uploading
    refused,     // any other refusal of the service
    unreadable,  // a description of a form this version does not read
    altered,     // the description does not fit the stored file
    damaged,     // a part fails authentication or has the wrong length
    mismatch,    // the whole file's SHA-256 is not the sealed one
    busy,        // another receiver is writing the same file
    downloadsUsed,  // a limited link has no download left
    grantExpired,   // the download's grant ran out: it must start again from the link
  };
  ReceiveError(Kind kind, const QString& sentence)
      : std::runtime_error(sentence.toStdString()), _kind(kind) {}
  Kind kind() const { return _kind; }
  QString sentence() const { return QString::fromStdString(what()); }

 private:
  Kind _kind;
};

}  // namespace kavro
