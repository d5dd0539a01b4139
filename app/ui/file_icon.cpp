/*
 * Maps a file name to an icon kind by looking its last extension up in a fixed table.
 */
#include "file_icon.h"

#include <QHash>

namespace kavro::ui {

FileIconKind fileIcon(const QString& fileName) {
  // Built on the first call and only read afterwards; the keys must be lower case because the
  // lookup lowers the extension first.
  static const QHash<QString, FileIconKind> byExtension = [] {
    QHash<QString, FileIconKind> table;
    const auto add = [&](FileIconKind kind, std::initializer_list<const char*> extensions) {
      for (const char* e : extensions) table.insert(QString::fromLatin1(e), kind);
    };
    add(FileIconKind::image, {"png", "jpg", "jpeg", "gif", "webp", "heic", "svg"});
    add(FileIconKind::film, {"mp4", "mov", "mkv", "avi", "webm"});
    add(FileIconKind::music, {"mp3", "wav", "flac", "aac", "m4a"});
    add(FileIconKind::archive, {"zip", "7z", "rar", "tar", "gz", "dmg", "iso"});
    add(FileIconKind::pdf, {"pdf"});
    add(FileIconKind::text, {"doc", "docx", "pages", "txt", "md"});
    add(FileIconKind::table, {"xls", "xlsx", "csv", "numbers"});
    add(FileIconKind::slideshow, {"ppt", "pptx", "key"});
    return table;
  }();
  // Only the last dot counts: "a.tar.gz" looks up "gz" and gives archive, and ".pdf" counts as a
  // pdf.
  const qsizetype dot = fileName.lastIndexOf(u'.');
  if (dot < 0) return FileIconKind::generic;
  return byExtension.value(fileName.mid(dot + 1).toLower(), FileIconKind::generic);
}

}  // namespace kavro::ui
