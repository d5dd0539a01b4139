// The update feed: a Sparkle appcast offering the version named on the command line.

#include "codec.h"
#include "server_context.h"

namespace kavro::server {

namespace {

// Builds the feed text afresh from the options at each call and keeps nothing between calls.
// Option values and the base address go through xmlEscape as they enter the XML, so an ampersand
// in the download address cannot break the document.
std::string appcast(const ServerContext& ctx) {
  const auto& o = ctx.options;
  // A set updateUrl wins whole; otherwise the archive name is built, so version 2.1.0 gives
  // /update/KAVROFerrow-2.1.0.zip under the public base.
  std::string url = o.updateUrl.empty() ? ctx.publicBase + "/update/KAVROFerrow-" + o.latestVersion + ".zip" : o.updateUrl;
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
         "  <channel>\n"
         "    <title>KAVROFerrow</title>\n"
         "    <link>" + xmlEscape(ctx.publicBase + "/update/appcast-macos.xml") + "</link>\n"
         "    <language>en</language>\n"
         "    <item>\n"
         "      <title>Version " + xmlEscape(o.latestVersion) + "</title>\n"
         "      <sparkle:version>" + xmlEscape(o.latestBuild) + "</sparkle:version>\n"
         "      <sparkle:shortVersionString>" + xmlEscape(o.latestVersion) + "</sparkle:shortVersionString>\n"
         "      <sparkle:minimumSystemVersion>11.0</sparkle:minimumSystemVersion>\n"
         "      <enclosure url=\"" + xmlEscape(url) + "\" type=\"application/octet-stream\" length=\"0\"/>\n"
         "    </item>\n"
         "  </channel>\n"
         "</rss>\n";
}

}  // namespace

void addAppcastRoutes(httplib::Server& server, ServerContext& ctx) {
  // The handler keeps a reference to ctx, which must therefore outlive the server. no-cache makes
  // caches ask again before reusing an old feed.
  server.Get("/update/appcast-macos.xml", [&ctx](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_content(appcast(ctx), "application/rss+xml; charset=utf-8");
  });
}

}  // namespace kavro::server
