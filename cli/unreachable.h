#pragma once
// The sentence for a service that could not be reached at all: it names the address, so a
// person can tell a mistyped or stopped service from being offline.

#include <QString>
#include <QUrl>

#include <exception>
#include <optional>

namespace kavro::cli {

// "Could not reach http://host:port: connection refused. Is the service running?" when
// error (or the cause of a StoreException) is a connection that could not be made to
// where; nothing for any other error.
std::optional<QString> unreachable(std::exception_ptr error, const QUrl& where);

}  // namespace kavro::cli
