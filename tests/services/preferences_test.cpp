// preferences.json: what each kind of file reads as, and what a write leaves on disk.

#include "preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace kavro;

namespace {

// One row of the table below. The optional content keeps a missing file apart from an empty one,
// because the two read differently: no file quietly gives the default, while zero bytes give the
// default and a warning.
struct FileCase {
  const char* name;
  std::optional<QByteArray> content;  // absent: no file
  bool expected;
  const char* warning;  // a part of it; "" for none
};

// ctest lists each case by its name rather than its bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class PreferencesFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(PreferencesFile, ReadsAsValuesAndAWarning) {
  const FileCase& c = GetParam();
  QTemporaryDir dir;
  const QString path = dir.filePath(kPreferencesFile);
  if (c.content) {
    // The QFile lives only in this block. Its destructor flushes and closes it, so readPreferences
    // below sees the whole content.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(*c.content);
  }
  const LoadedPreferences loaded = readPreferences(path);
  EXPECT_EQ(loaded.values.resumeWhenOnline, c.expected);
  // Every string contains the empty one, so a contains check with "" would pass for any warning.
  // The quiet cases therefore test for an empty warning instead.
  if (*c.warning == '\0') {
    EXPECT_TRUE(loaded.warning.isEmpty()) << loaded.warning.toStdString();
  } else {
    EXPECT_TRUE(loaded.warning.contains(QLatin1String(c.warning))) << loaded.warning.toStdString();
    EXPECT_TRUE(loaded.warning.contains(path)) << loaded.warning.toStdString();
  }
}

// The last argument supplies the test names. GoogleTest needs them unique and made of letters,
// digits or underscores, so a new case must be named accordingly.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PreferencesFile,
    ::testing::Values(
        FileCase{"Missing", std::nullopt, false, ""},
        FileCase{"On", QByteArray(R"({"resumeWhenOnline": true})"), true, ""},
        FileCase{"OffWithAKeyOfANewerVersion",
                 QByteArray(R"({"resumeWhenOnline": false, "theme": "dark"})"), false, ""},
        FileCase{"EmptyObject", QByteArray("{}"), false, ""},
        FileCase{"WrongType", QByteArray(R"({"resumeWhenOnline": "yes"})"), false,
                 "\"resumeWhenOnline\" a value that is not true or false"},
        FileCase{"Garbled", QByteArray("{\"resumeWhenOnline\": tr"), false, "not a JSON object"},
        FileCase{"Empty", QByteArray(""), false, "not a JSON object"},
        FileCase{"NotAnObject", QByteArray("[true]"), false, "not a JSON object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Preferences, AnUnreadableFileGivesTheDefaultsAndSaysWhy) {
  QTemporaryDir dir;
  // A folder where the file should be: unreadable as a file, also when the tests run as root.
  const QString path = dir.filePath(kPreferencesFile);
  ASSERT_TRUE(QDir().mkdir(path));
  const LoadedPreferences loaded = readPreferences(path);
  EXPECT_FALSE(loaded.values.resumeWhenOnline);
  EXPECT_TRUE(loaded.warning.startsWith("Could not read " + path)) << loaded.warning.toStdString();
}

TEST(Preferences, AWriteIsReadBackAndOnlyItsOwnerCanReadIt) {
  QTemporaryDir dir;
  const QString path = dir.filePath(kPreferencesFile);
  // true goes first because it differs from the default, so reading it back proves that something
  // was stored. The pass with false then has to replace an existing file that says true.
  for (bool on : {true, false}) {
    writePreferences(path, Preferences{on});
    const LoadedPreferences loaded = readPreferences(path);
    EXPECT_EQ(loaded.values.resumeWhenOnline, on);
    EXPECT_TRUE(loaded.warning.isEmpty());
  }
  // The mask keeps just the group and other read bits, so a mode such as 0600 gives 0 while 0644
  // leaves both set.
  EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
  EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));
}

}  // namespace
