#include "url_opener.h"

#include <gtest/gtest.h>

using namespace kavro;

namespace {

class RecordingOpener final : public UrlOpener {
 public:
  QList<QUrl> launched;

 protected:
  void launch(const QUrl& url) override { launched << url; }
};

}  // namespace

TEST(UrlOpener, OpensOnlyWebMailAndLocalFolders) {
  const char* allowed[] = {"https://halcyra.example/", "http://127.0.0.1:8787/p/kavroferrow",
                           "mailto:help@halcyra.example", "file:///home/user/.local/share/KAVROFerrow"};
  const char* refused[] = {"javascript:alert(1)", "ftp://example.org/file", "smb://server/share",
                           "file://server/share/x", "kavro://open", "https://", "mailto:", "not a url"};
  RecordingOpener opener;
  for (const char* url : allowed) EXPECT_NO_THROW(opener.open(QUrl(QLatin1String(url)))) << url;
  for (const char* url : refused)
    EXPECT_THROW(opener.open(QUrl(QLatin1String(url))), std::invalid_argument) << url;
  ASSERT_EQ(opener.launched.size(), std::size(allowed));
  EXPECT_EQ(opener.launched[0], QUrl(QStringLiteral("https://halcyra.example/")));
}
