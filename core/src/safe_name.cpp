#include "safe_name.h"

#include <QList>

namespace kavro {

namespace {

// What the receiving page leaves out of a saved name too: controls, and the invisible
// characters (format characters such as bidirectional overrides, zero-width characters and
// U+061C; line and paragraph separators) that make a name read as something it is not.
bool unwanted(char32_t c) {
  switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return true;
    default:
      return false;
  }
}

// The longest prefix of text whose UTF-8 form fits in bytes.
QString fitting(const QString& text, int bytes) {
  QString out;
  int used = 0;
  for (const char32_t c : text.toUcs4()) {
    const QString one = QString::fromUcs4(&c, 1);
    const int size = int(one.toUtf8().size());
    if (used + size > bytes) break;
    out += one;
    used += size;
  }
  return out;
}

}  // namespace

QString safeFileName(const QString& name) {
  QString last = name;
  const qsizetype cut = std::max(last.lastIndexOf(u'/'), last.lastIndexOf(u'\\'));
  if (cut >= 0) last = last.mid(cut + 1);
  QString clean;
  for (const char32_t c : last.toUcs4())
    if (!unwanted(c)) clean += QString::fromUcs4(&c, 1);
  clean = clean.trimmed();
  if (clean.isEmpty() || clean == u"." || clean == u"..") return QStringLiteral("download");
  // A sender must not plant a hidden file such as .bash_profile: leading dots become "_",
  // as browsers save them.
  for (qsizetype i = 0; i < clean.size() && clean[i] == u'.'; ++i) clean[i] = u'_';
  if (clean.toUtf8().size() <= kMaxNameBytes) return clean;

  // Too long for many file systems once " (2)" and ".part.json" are added: keep a short
  // extension and cut the stem.
  const qsizetype dot = clean.lastIndexOf(u'.');
  QString ext = dot > 0 ? clean.mid(dot) : QString();
  if (ext.toUtf8().size() > 16) ext.clear();
  const QString stem = ext.isEmpty() ? clean : clean.left(dot);
  return fitting(stem, kMaxNameBytes - int(ext.toUtf8().size())).trimmed() + ext;
}

QString numberedName(const QString& name, int k) {
  if (k == 0) return name;
  const qsizetype dot = name.lastIndexOf(u'.');
  const QString mark = QStringLiteral(" (%1)").arg(k);
  if (dot <= 0) return name + mark;
  return name.left(dot) + mark + name.mid(dot);
}

}  // namespace kavro
