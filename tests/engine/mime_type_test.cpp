#include "mime_type.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(MimeType, ComesFromTheExtensionWhateverItsCase) {
  EXPECT_EQ(mimeTypeOf("Report.PDF"), "application/pdf");
  EXPECT_EQ(mimeTypeOf("backup.tar.gz"), "application/gzip");
  EXPECT_EQ(mimeTypeOf("Makefile"), "application/octet-stream");
  EXPECT_EQ(mimeTypeOf("notes."), "application/octet-stream");
}

}  // namespace
}  // namespace kavro
