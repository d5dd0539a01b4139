// What ferrow prints of outside text: file names and the service's words.

#include "terminal.h"

#include <gtest/gtest.h>

using kavro::cli::printable;

TEST(Printable, RemovesWhatATerminalWouldObey) {
  struct Row {
    const char16_t* in;
    const char16_t* out;
  };
  const Row rows[] = {
      {u"report.pdf", u"report.pdf"},
      // OSC 52: writes the clipboard of many terminals.
      {u"a\x1b]52;c;SGVsbG8=\x07.txt", u"a]52;c;SGVsbG8=.txt"},
      // CSI: clears the line, moves the cursor; C1 CSI (U+009B) as well.
      {u"x\x1b[2K\r\x9b" u"1Ay", u"x[2K1Ay"},
      {u"tab\there\nnext", u"tabherenext"},
      {u"del\x7f", u"del"},
      // Bidirectional overrides reorder what is shown.
      {u"invoice\u202Efdp.exe", u"invoicefdp.exe"},
      {u"caf\u00e9 \U0001F600", u"caf\u00e9 \U0001F600"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(printable(QString::fromUtf16(row.in)), QString::fromUtf16(row.out))
        << QString::fromUtf16(row.in).toStdString();
}

TEST(Printable, KeepsLineBreaksOnlyWhenAsked) {
  EXPECT_EQ(printable(QStringLiteral("one\ntwo\x1b"), true), QStringLiteral("one\ntwo"));
  EXPECT_EQ(printable(QStringLiteral("one\ntwo")), QStringLiteral("onetwo"));
}
