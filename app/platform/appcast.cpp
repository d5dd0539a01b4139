/*
 * Streams an RSS update feed into a list of items and orders version texts so that the newest item
 * can be picked. A version text is cut into runs of like characters, and two texts are compared
 * run by run from the left until a pair decides; if none does, the first run left over decides.
 * Parsing neither sorts nor compares, so the choice of the newest rests on the comparison alone.
 * No state is kept between calls.
 */
#include "appcast.h"

#include "errors.h"

#include <QStringList>
#include <QXmlStreamReader>

namespace kavro {

namespace {

const QString sparkleNs = QStringLiteral("http://www.andymatuschak.org/xml-namespaces/sparkle");

enum class CharType { Period, Number, Whitespace, Punctuation, Letters };

// The period is tested first because isPunct() is true for it as well. Letters is what remains, so
// a symbol such as "+" counts as a letter, and "1.0+5" ranks below "1.0".
CharType typeOf(QChar c) {
  if (c == u'.') return CharType::Period;
  if (c.isDigit()) return CharType::Number;
  if (c.isSpace()) return CharType::Whitespace;
  if (c.isPunct()) return CharType::Punctuation;
  return CharType::Letters;
}

// Cuts wherever the type changes and after every period or punctuation mark, so those stand alone:
// "1.0b12" becomes "1", ".", "0", "b", "12". No part is ever empty, which lets compareVersions
// read each part's first character; an empty text gives an empty list.
QStringList splitVersion(const QString& version) {
  QStringList parts;
  QString run;
  for (qsizetype i = 0; i < version.size(); ++i) {
    const QChar c = version[i];
    if (i > 0) {
      const CharType before = typeOf(version[i - 1]);
      if (typeOf(c) != before || before == CharType::Period || before == CharType::Punctuation) {
        parts << run;
        run.clear();
      }
    }
    run += c;
  }
  if (!run.isEmpty()) parts << run;
  return parts;
}

// Digit runs of any length, by value.
int compareNumbers(QString a, QString b) {
  while (a.size() > 1 && a.startsWith(u'0')) a.remove(0, 1);
  while (b.size() > 1 && b.startsWith(u'0')) b.remove(0, 1);
  // With leading zeros gone, more digits means a larger number, so nothing is converted and
  // nothing can overflow: "010" against "9" is two digits against one.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// Called only for two different types, neither of them letters. White space and punctuation tie at
// 0, so the loop moves on to the next pair.
int rank(CharType t) {
  switch (t) {
    case CharType::Number: return 2;
    case CharType::Period: return 1;
    default: return 0;
  }
}

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

int compareVersions(const QString& a, const QString& b) {
  const QStringList pa = splitVersion(a), pb = splitVersion(b);
  const qsizetype n = std::min(pa.size(), pb.size());
  for (qsizetype i = 0; i < n; ++i) {
    const CharType ta = typeOf(pa[i][0]), tb = typeOf(pb[i][0]);
    if (ta == tb) {
      if (ta == CharType::Number) {
        if (int r = compareNumbers(pa[i], pb[i])) return sign(r);
      } else if (ta == CharType::Letters) {
        if (int r = pa[i].compare(pb[i])) return sign(r);
      }
      continue;  // periods, white space and punctuation only separate
    }
    if (tb == CharType::Letters) return 1;  // anything beats letters: 1.0 > 1.0b
    if (ta == CharType::Letters) return -1;
    // A number beats a separator, and a period (the version goes on) beats white space or
    // punctuation (it has ended): 3.3.1 (5902) > 3.3 (5847). Sparkle ranks the last two
    // cases by argument order alone; here the answer is the same both ways round.
    if (int r = rank(ta) - rank(tb)) return sign(r);
  }
  // Equal here need not mean identical: "1.0" and "01.0" also give 0.
  if (pa.size() == pb.size()) return 0;
  const bool aLonger = pa.size() > pb.size();
  const QString& next = aLonger ? pa[n] : pb[n];
  // 1.0 < 1.0.1, but 1.0b > 1.0 is wrong: letters after the common runs mark a pre-release.
  const bool longerWins = typeOf(next[0]) != CharType::Letters;
  // For "1.0b" against "1.0", aLonger is true and longerWins false, giving -1; swapped, both are
  // false, giving 1.
  return (aLonger == longerWins) ? 1 : -1;
}

QString AppcastItem::displayVersion() const {
  if (shortVersion.isEmpty() || shortVersion == version) return version;
  return shortVersion + QStringLiteral(" (") + version + u')';
}

std::vector<AppcastItem> parseAppcast(const QByteArray& xml) {
  std::vector<AppcastItem> items;
  QXmlStreamReader reader(xml);
  // Holds a value only between an item's start and end tags, so the channel's own title and link
  // are passed over.
  std::optional<AppcastItem> item;
  // Kept apart until the item ends, because an enclosure that comes later overwrites both version
  // fields.
  QString elementVersion, elementShort;
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement()) {
      const auto name = reader.name();
      const bool sparkle = reader.namespaceUri() == sparkleNs;
      if (!sparkle && name == u"item") {
        item.emplace();
        elementVersion.clear();
        elementShort.clear();
      } else if (!item) {
        continue;
      } else if (!sparkle && name == u"title") {
        item->title = reader.readElementText().trimmed();
      } else if (!sparkle && name == u"link") {
        item->infoUrl = QUrl(reader.readElementText().trimmed());
      } else if (sparkle && name == u"releaseNotesLink" && item->infoUrl.isEmpty()) {
        // Only fills a gap; a <link> that follows replaces it.
        item->infoUrl = QUrl(reader.readElementText().trimmed());
      } else if (sparkle && name == u"version") {
        elementVersion = reader.readElementText().trimmed();
      } else if (sparkle && name == u"shortVersionString") {
        elementShort = reader.readElementText().trimmed();
      } else if (!sparkle && name == u"enclosure") {
        const auto attrs = reader.attributes();
        item->downloadUrl = QUrl(attrs.value(QStringLiteral("url")).toString().trimmed());
        // A missing or unreadable number becomes 0.
        item->length = attrs.value(QStringLiteral("length")).toLongLong();
        item->version = attrs.value(sparkleNs, QStringLiteral("version")).toString().trimmed();
        item->shortVersion =
            attrs.value(sparkleNs, QStringLiteral("shortVersionString")).toString().trimmed();
      }
    } else if (reader.isEndElement() && item && reader.name() == u"item" &&
               reader.namespaceUri() != sparkleNs) {
      // Sparkle 2 writes the versions as elements of the item; they win over the
      // enclosure's attributes of older feeds.
      if (!elementVersion.isEmpty()) item->version = elementVersion;
      if (!elementShort.isEmpty()) item->shortVersion = elementShort;
      if (!item->version.isEmpty()) items.push_back(std::move(*item));
      item.reset();
    }
  }
  // The loop also ends on a parse error, and the throw then discards the items already read.
  if (reader.hasError())
    throw FormatError(QStringLiteral("The update feed is not a valid appcast: %1 (line %2).")
                          .arg(reader.errorString())
                          .arg(reader.lineNumber())
                          .toStdString());
  return items;
}

// The strict comparison keeps the earlier item in the feed when versions tie.
std::optional<AppcastItem> newestItem(const std::vector<AppcastItem>& items) {
  const AppcastItem* best = nullptr;
  for (const auto& item : items)
    if (!best || compareVersions(item.version, best->version) > 0) best = &item;
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace kavro
