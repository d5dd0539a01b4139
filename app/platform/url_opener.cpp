/*
 * Decides by scheme whether an address may go to the desktop, then starts a detached process for
 * it. The check returns normally to accept and throws through refuse to reject, so launch runs
 * from open only after acceptance. No state is kept between calls.
 */
#include "url_opener.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrlQuery>

namespace kavro {

namespace {

[[noreturn]] void refuse(const QUrl& url, const char* why) {
  // toDisplayString leaves out a password in the URL, so the error text does not repeat it.
  throw std::invalid_argument("\"" + url.toDisplayString().toStdString() +
                              "\" was not opened: " + why);
}

}  // namespace

void UrlOpener::checkOpenable(const QUrl& url) {
  if (!url.isValid()) refuse(url, "it is not a valid address.");
  const QString scheme = url.scheme().toLower();
  if (scheme == u"http" || scheme == u"https") {
    if (url.host().isEmpty()) refuse(url, "a web address needs a host name.");
    return;
  }
  if (scheme == u"mailto") {
    // Only the path counts as recipient: "mailto:?to=a" has an empty one and is refused.
    if (url.path().isEmpty()) refuse(url, "a mail address needs a recipient.");
    // Item names are compared decoded, so "%61ttach" counts as well.
    for (const auto& [name, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
      // Trimming catches padded names: "%20Attachment" decodes to " Attachment" and is still
      // refused.
      if (name.trimmed().startsWith(u"attach", Qt::CaseInsensitive))
        refuse(url, "a mail address that attaches files is not opened. Write the mail by hand.");
    }
    return;
  }
  if (scheme == u"file") {
    if (!url.host().isEmpty()) refuse(url, "only folders on this computer can be opened.");
    if (url.hasQuery() || url.hasFragment())
      refuse(url, "a folder address has no query or fragment.");
    const QString path = url.toLocalFile();
    // A file would be started or opened by whatever program claims it; only folders go.
    if (!QDir::isAbsolutePath(path) || !QFileInfo(path).isDir())
      refuse(url, "only existing folders can be opened, not files.");
    return;
  }
  // Reached by every other scheme, and by an address without one.
  refuse(url, "only web, mail and local folder addresses can be opened.");
}

void UrlOpener::open(const QUrl& url) {
  checkOpenable(url);
  launch(url);
}

void XdgUrlOpener::launch(const QUrl& url) {
  // True means only that the process started; its exit code is not seen here.
  if (!QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)}))
    throw UrlOpenError("Could not open " + url.toDisplayString().toStdString() +
                       ": xdg-open could not be started. Install xdg-utils or open it by hand.");
}

}  // namespace kavro
