/*
 * Picks a MIME type from a file name's last extension alone, without reading the file, and falls
 * back to application/octet-stream.
 */
#include "mime_type.h"

#include <QHash>

namespace kavro {

QString mimeTypeOf(const QString& name) {
  // Built once, on the first call, and only read afterwards. Keys must be lower case, since the
  // extension is lowered before the lookup.
  static const QHash<QString, QString> types = {
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"flac", "audio/flac"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"dmg", "application/x-apple-diskimage"},
      {"iso", "application/x-iso9660-image"},
      {"exe", "application/vnd.microsoft.portable-executable"},
      {"tar", "application/x-tar"},
      {"gz", "application/gzip"},
      {"7z", "application/x-7z-compressed"},
      {"rar", "application/vnd.rar"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  // Only the text after the last dot counts: "a.tar.GZ" gives "gz". A name without a dot, or
  // ending in one, gives an empty extension, which is not in the table.
  const qsizetype dot = name.lastIndexOf(u'.');
  const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
  return types.value(ext, QStringLiteral("application/octet-stream"));
}

}  // namespace kavro
