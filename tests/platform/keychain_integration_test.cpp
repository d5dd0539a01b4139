// Runs against a real Secret Service (gnome-keyring) in a private D-Bus session; see
// with_secret_service.sh. Never run it against a user's own keyring.

#include "keychain_storage.h"
#include "wait.h"

#include <QUuid>
#include <gtest/gtest.h>

using namespace kavro;
using kavro::test::wait;

namespace {

// Entries of one run never meet those of another, even in a reused keyring.
QString uniqueKey(const char* prefix) {
  return QLatin1String(prefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

}  // namespace

TEST(KeychainStorage, WritesReadsAndDeletesEntries) {
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("KAVRO_PRIVATE_KEYRING"))
      << "run through with_secret_service.sh, not against your own keyring";
  KeychainStorage storage;
  const QString key = uniqueKey("k:");

  EXPECT_EQ(wait(storage.read(key)), std::nullopt);  // missing reads as absent

  wait(storage.write(key, QStringLiteral("first value")));
  EXPECT_EQ(wait(storage.read(key)), QStringLiteral("first value"));

  // Replacing keeps one entry with the new text; non-ASCII text survives.
  wait(storage.write(key, QStringLiteral("zweiter Wert — ü ✓")));
  EXPECT_EQ(wait(storage.read(key)), QStringLiteral("zweiter Wert — ü ✓"));

  // Another service name is another namespace.
  KeychainStorage other(QStringLiteral("KAVROFerrow-other"));
  EXPECT_EQ(wait(other.read(key)), std::nullopt);

  wait(storage.remove(key));
  EXPECT_EQ(wait(storage.read(key)), std::nullopt);
  // Deleting what is not there is no error.
  EXPECT_NO_THROW(wait(storage.remove(key)));
}

TEST(KeychainStorage, EmptyValueIsAValue) {
  KeychainStorage storage;
  const QString key = uniqueKey("device-id-");
  wait(storage.write(key, QString()));
  const auto value = wait(storage.read(key));
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->isEmpty());
  wait(storage.remove(key));
}

TEST(KeychainStorage, ManyEntriesUnderOneService) {
  KeychainStorage storage;
  const QString id = uniqueKey("");
  const QStringList keys{"k:" + id, "o:" + id, "u:" + id};
  for (const QString& k : keys) wait(storage.write(k, "value of " + k));
  for (const QString& k : keys) EXPECT_EQ(wait(storage.read(k)), "value of " + k);
  for (const QString& k : keys) wait(storage.remove(k));
  for (const QString& k : keys) EXPECT_EQ(wait(storage.read(k)), std::nullopt);
}
