#pragma once
// The four addresses the application talks to or shows. All four name one service,
// KAVRO_SERVER (or, when only the API is named, KAVRO_API_BASE's origin; else the local
// reference service), and each can be moved on its own by its environment variable; the
// user's choices in preferences.json (preferences.h) never move them.

#include <QUrl>

namespace kavro {

struct Settings {
  // Where every address points unless told otherwise: the reference service of server/.
  static inline const QString localService = QStringLiteral("http://127.0.0.1:8787");

  QUrl apiBase{localService};      // KAVRO_API_BASE: the transfer API
  QUrl panelBase{localService};    // KAVRO_PANEL_BASE: the Halcyra account panel (no path)
  QUrl accountSite{localService};  // KAVRO_ACCOUNT_SITE: the Halcyra web site
  QUrl productSite{localService};  // KAVRO_PRODUCT_SITE: receiving pages, product page, updates

  // The service's addresses, each replaced by its environment variable when that is set
  // and not empty. Throws std::invalid_argument naming the variable when its value is not
  // an absolute http or https address.
  static Settings fromEnvironment();

  // The appcast on the product's site: "/update/appcast-macos.xml".
  QUrl updateFeed() const;
};

}  // namespace kavro
