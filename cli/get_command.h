#pragma once
// `ferrow get LINK [-o PATH] [--force]` and `ferrow info LINK`: receive a share link
// without a browser. Needs no account, keychain or data folder, only the link.

#include "cli.h"

#include <QString>
#include <qcoro/qcorotask.h>

namespace kavro::cli {

// command: "get" or "info"; args: what followed it, parsed. Returns the exit status; never
// throws.
QCoro::Task<int> runGet(QString command, ParsedArgs args);

}  // namespace kavro::cli
