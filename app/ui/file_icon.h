#pragma once
// Which icon stands for a file, chosen by the last extension of its name.

#include <QString>

namespace kavro::ui {

enum class FileIconKind { image, film, music, archive, pdf, text, table, slideshow, generic };

// The extension is the text after the last "." in lower case, empty without a "."; an
// extension outside the table (also an empty one) gives the generic file.
FileIconKind fileIcon(const QString& fileName);

}  // namespace kavro::ui
