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
  // Only http, https and mailto addresses and local file URLs are opened: anything else
  // (javascript:, custom schemes that start programs) throws std::invalid_argument before
  // the desktop sees it. Throws UrlOpenError when the handler cannot be started.
  void open(const QUrl& url);

 protected:
  virtual void launch(const QUrl& url) = 0;
};

// xdg-open, started directly (no shell) with the address as its one argument.
class XdgUrlOpener final : public UrlOpener {
 protected:
  void launch(const QUrl& url) override;
};

}  // namespace kavro
