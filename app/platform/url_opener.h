#pragma once
// Hands a web address, a mail address or a local folder to the desktop's default handler
// (browser, mail program, file manager).

#include <QUrl>

#include <stdexcept>

namespace kavro {

// The desktop could not be asked to open the address.
class UrlOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Opens what checkOpenable allows; throws its std::invalid_argument before the desktop
  // sees anything else. Throws UrlOpenError when the handler cannot be started.
  void open(const QUrl& url);

  // The desktop's handler starts whatever program a local file or a custom scheme names
  // (a .desktop file, a script), and mail programs attach the files a mailto: address
  // lists. So only these pass: http and https addresses with a host; mailto: addresses
  // with a recipient and no attach-like query item (any name starting with "attach", in
  // any letter case); file: URLs without a host, query or fragment naming an existing
  // local folder by an absolute path. Anything else throws std::invalid_argument.
  static void checkOpenable(const QUrl& url);

 protected:
  virtual void launch(const QUrl& url) = 0;
};

// xdg-open, started directly (no shell) with the address as its one argument.
class XdgUrlOpener final : public UrlOpener {
 protected:
  void launch(const QUrl& url) override;
};

}  // namespace kavro
