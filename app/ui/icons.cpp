/*
 * Supplies the icon font's family name and the ligature names that the font draws as icons. A file
 * name goes through fileIcon() to a kind, and of() turns that kind into a ligature.
 */
#include "icons.h"

#include <QFontDatabase>
#include <QtDebug>

namespace kavro::ui {

QString Icons::family() {
  // The static runs the loader once, so later calls neither register the font again nor repeat the
  // warning.
  static const QString loaded = [] {
    const int id =
        QFontDatabase::addApplicationFont(QStringLiteral(":/KAVROFerrow/Ui/icons/material-symbols-outlined.woff2"));
    // A failed load gives the id -1, for which Qt returns no families; first() on that empty list
    // would be invalid, hence the fallback name.
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
      qWarning("The icon font could not be loaded from the application's resources: icons "
               "show as words.");
      return QStringLiteral("Material Symbols Outlined");
    }
    return families.first();
  }();
  return loaded;
}

QString Icons::of(FileIconKind kind) {
  switch (kind) {
    case FileIconKind::image: return QStringLiteral("image");
    case FileIconKind::film: return QStringLiteral("movie");
    case FileIconKind::music: return QStringLiteral("music_note");
    case FileIconKind::archive: return QStringLiteral("folder_zip");
    case FileIconKind::pdf: return QStringLiteral("picture_as_pdf");
    case FileIconKind::text: return QStringLiteral("description");
    case FileIconKind::table: return QStringLiteral("table");
    case FileIconKind::slideshow: return QStringLiteral("slideshow");
    // There is no default label, so compilers can warn when a new kind is left out here.
    case FileIconKind::generic: break;
  }
  return QStringLiteral("draft");
}

QString Icons::forFile(const QString& fileName) { return of(fileIcon(fileName)); }

}  // namespace kavro::ui
