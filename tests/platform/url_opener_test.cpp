/*
 * Checks the rule that decides which URLs may be handed to the desktop. checkOpenable() is run
 * over a list of allowed and a list of refused URLs, some of them pointing at real files and
 * folders in a temporary directory. A recording subclass then shows that open() applies the same
 * rule before it launches anything.
 */
#include "url_opener.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kavro;

namespace {

// Replaces the last step, the launch itself, with a list, so that no program starts during the
// test while open() still runs its own check.
class RecordingOpener final : public UrlOpener {
 public:
  QList<QUrl> launched;

 protected:
  void launch(const QUrl& url) override { launched << url; }
};

}  // namespace

TEST(UrlOpener, OpensOnlyWebPlainMailAndLocalFolders) {
  // Real local things, so a refusal is about what they are, not that they are missing.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.filePath("KAVROFerrow");
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString launcher = dir.filePath("evil.desktop");
  const QString script = dir.filePath("run.sh");
  for (const QString& path : {launcher, script}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.close();
    // Made executable, so that the refusal covers files a desktop might run on opening.
    ASSERT_TRUE(f.setPermissions(f.permissions() | QFile::ExeOwner));
  }
  const QString folderUrl = QUrl::fromLocalFile(folder).toString();

  // The scheme may be in capitals, and a folder may end in a slash or not.
  const QString allowed[] = {
      "https://halcyra.example/", "http://127.0.0.1:8787/p/kavroferrow",
      "HTTPS://halcyra.example/a?b=c#d", "mailto:help@halcyra.example",
      "mailto:help@halcyra.example?subject=Hi&body=attach%20the%20log", folderUrl, folderUrl + "/",
  };
  const QString refused[] = {
      "javascript:alert(1)", "ftp://example.org/file", "smb://server/share", "kavro://open",
      "https://", "mailto:", "not a url", "data:text/html,<script>alert(1)</script>",
      // local files: started or opened by whatever claims them
      "file:///etc/passwd", QUrl::fromLocalFile(launcher).toString(),
      QUrl::fromLocalFile(script).toString(),
      QUrl::fromLocalFile(dir.filePath("missing")).toString(), "file:KAVROFerrow", "file://server/share/x", folderUrl + "?x=1", folderUrl + "#top",
      // mail that attaches a file, however the item is spelt
      "mailto:a@b.example?attach=/etc/passwd",
      "mailto:a@b.example?subject=x&ATTACHMENT=~/.ssh/id_rsa",
      "mailto:a@b.example?Attach=file:///etc/passwd", "mailto:a@b.example?%61ttach=/etc/passwd",
      "mailto:a@b.example?attachments=/etc/passwd",
  };
  for (const QString& url : allowed)
    EXPECT_NO_THROW(UrlOpener::checkOpenable(QUrl(url))) << url.toStdString();
  for (const QString& url : refused) {
    try {
      UrlOpener::checkOpenable(QUrl(url));
      ADD_FAILURE() << "allowed: " << url.toStdString();
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(std::string(e.what()).ends_with(".")) << e.what();
    }
  }

  // open() launches what the rule allows and nothing else.
  RecordingOpener opener;
  opener.open(QUrl(folderUrl));
  EXPECT_THROW(opener.open(QUrl(QStringLiteral("file:///etc/passwd"))), std::invalid_argument);
  // One entry: the refused file threw before it reached launch().
  EXPECT_EQ(opener.launched, QList<QUrl>{QUrl(folderUrl)});
}
