#pragma once
// File names for received files. The sealed name is chosen by the sender, so only its last
// path component is kept, made harmless for the receiving file system.

#include <QString>

namespace kavro {

// The last "/" or "\" separated component of name, without control, format (bidirectional
// overrides, zero-width characters), line or paragraph separator characters, without
// leading and trailing blanks, its leading dots as "_" (".bashrc" -> "_bashrc"), never
// ".", ".." or empty ("download" instead), at most kMaxNameBytes bytes of UTF-8 (cut at a
// character, keeping a short extension).
constexpr int kMaxNameBytes = 200;
QString safeFileName(const QString& name);

// name with " (k)" before its last extension, as browsers number downloads:
// "report.pdf" -> "report (2).pdf", ".bashrc" -> ".bashrc (2)". k = 0 gives name itself.
QString numberedName(const QString& name, int k);

}  // namespace kavro
