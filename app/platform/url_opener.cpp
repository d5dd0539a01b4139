#include "url_opener.h"

#include <QProcess>

namespace kavro {

void UrlOpener::open(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  const bool web = (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
  const bool mail = scheme == u"mailto" && !url.path().isEmpty();
  // The data folder is opened as a file URL; only local ones, never a remote share.
  const bool folder = url.isLocalFile() && url.host().isEmpty();
  if (!url.isValid() || !(web || mail || folder))
    throw std::invalid_argument("Only web, mail and local folder addresses can be opened, not \"" +
                                url.toDisplayString().toStdString() + "\".");
  launch(url);
}

void XdgUrlOpener::launch(const QUrl& url) {
  if (!QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)}))
    throw UrlOpenError("Could not open " + url.toDisplayString().toStdString() +
                       ": xdg-open could not be started. Install xdg-utils or open it by hand.");
}

}  // namespace kavro
