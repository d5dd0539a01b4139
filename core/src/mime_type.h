#pragma once
// The media type a sent file's manifest names, from its extension: what the receiver's
// browser is told it downloads. Kept short: the common kinds people send.

#include <QString>

namespace kavro {

// "application/octet-stream" for an extension not in the table, or none.
QString mimeTypeOf(const QString& name);

}  // namespace kavro
