#pragma once
// The update feed: an RSS "appcast" in Sparkle's dialect, and Sparkle's ordering of
// version texts.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace kavro {

struct AppcastItem {
  QString title;
  QString version;       // sparkle:version: the build it offers, compared with ours
  QString shortVersion;  // sparkle:shortVersionString: the version people read; may be empty
  QUrl downloadUrl;      // the enclosure's url; may be empty for an information-only item
  QUrl infoUrl;          // <link>, or sparkle:releaseNotesLink
  qint64 length = 0;     // the enclosure's length in bytes, 0 when not given

  // "1.2.0 (42)", or the bare version when there is no short version.
  QString displayVersion() const;
  // Where a person gets it: the download, else the information page.
  QUrl whereToGet() const { return downloadUrl.isEmpty() ? infoUrl : downloadUrl; }
};

// Every <item> of the feed that names a version (as a sparkle:version element or
// enclosure attribute), in feed order. Throws FormatError for text that is not
// well-formed XML.
std::vector<AppcastItem> parseAppcast(const QByteArray& xml);

// The item with the highest version, or absent for a feed without one.
std::optional<AppcastItem> newestItem(const std::vector<AppcastItem>& items);

// Sparkle's standard comparison: the texts are cut into runs of digits, of letters, of
// white space, and single periods and punctuation marks, compared run by run — numbers by
// value, letters as text; a number beats letters ("1.0" is newer than "1.0b1") and a
// period; when one text runs out, a longer one wins unless its next run is letters.
// Negative when a is older than b, 0 when equal, positive when newer.
int compareVersions(const QString& a, const QString& b);

}  // namespace kavro
