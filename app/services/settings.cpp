/*
 * Builds the settings by laying environment variables over the built-in addresses, one after
 * another, and derives the update feed from the resulting product site.
 */
#include "settings.h"

#include <stdexcept>

namespace kavro {

namespace {

void override(QUrl& address, const char* variable) {
  const QString value = qEnvironmentVariable(variable).trimmed();
  if (value.isEmpty()) return;
  const QUrl url(value, QUrl::StrictMode);
  // The scheme check also refuses a host typed without one: "localhost:8787" parses with the
  // scheme "localhost".
  if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty())
    throw std::invalid_argument(std::string(variable) +
                                " must be an http or https address such as https://example.com, not \"" +
                                value.toStdString() + "\".");
  address = url;
}

}  // namespace

Settings Settings::fromEnvironment() {
  Settings settings;
  override(settings.apiBase, "KAVRO_API_BASE");
  override(settings.panelBase, "KAVRO_PANEL_BASE");
  override(settings.accountSite, "KAVRO_ACCOUNT_SITE");
  override(settings.productSite, "KAVRO_PRODUCT_SITE");
  return settings;
}

QUrl Settings::updateFeed() const {
  QUrl feed = productSite;
  QString path = feed.path();
  // Avoids a double slash: "/app/" and "/app" both give "/app/update/appcast-macos.xml".
  if (path.endsWith(u'/')) path.chop(1);
  feed.setPath(path + QStringLiteral("/update/appcast-macos.xml"));
  return feed;
}

}  // namespace kavro
