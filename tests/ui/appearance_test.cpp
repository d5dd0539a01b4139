// The theme follows the desktop portal's colour scheme, read at start and followed live.
// Runs on a private session bus (dbus-run-session) where this process plays the portal.

#include "appearance.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

using kavro::ui::Appearance;

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");

// The class info makes the object answer under the portal's settings interface. serve() exports
// with ExportAllSlots, so Read is callable over the bus, while change() stays a plain method for
// the test.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  uint scheme = 0;

 public slots:
  // As the real portal: the value is a variant inside the reply's variant.
  QDBusVariant Read(const QString& group, const QString& key) {
    // An unknown setting gets an empty string in the same double wrapping, not a D-Bus error.
    if (group != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
      return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
    return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
  }

 public:
  void change(uint newScheme) {
    // The value is stored before the signal goes out, so a client that answers the signal with a
    // Read gets the new scheme.
    scheme = newScheme;
    auto signal = QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.portal.Settings"),
                                             QStringLiteral("SettingChanged"));
    // Unlike the reply of Read, the signal carries the number in a single variant.
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(newScheme));
    QDBusConnection::sessionBus().send(signal);
  }
};

// Turns the event loop until the condition holds or 5 seconds pass. The condition is evaluated
// once more at the end, so a change delivered by the last turn still counts.
bool waitFor(const std::function<bool()>& cond) {
  QElapsedTimer clock;
  clock.start();
  while (!cond() && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return cond();
}

class AppearanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected())
        << "run under dbus-run-session: this test plays the portal on a private bus";
  }
  // Kept out of SetUp so that a test can first build an Appearance with no portal on the bus. The
  // object is registered before the name, so whoever sees the name appear can already call it.
  void serve() {
    auto bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.registerObject(kPath, &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(kService));
  }
  // The session bus connection is shared by the whole process, so a name left registered would
  // give the next test a portal it did not ask for.
  void TearDown() override {
    auto bus = QDBusConnection::sessionBus();
    bus.unregisterService(kService);
    bus.unregisterObject(kPath);
  }
  FakePortal portal;
};

TEST_F(AppearanceTest, ReadsTheSchemeAtStartAndFollowsItsChanges) {
  portal.scheme = 1;
  serve();
  Appearance appearance;
  EXPECT_TRUE(appearance.dark());

  // The spy starts after construction, so the initial read is not counted: 1 to 2 and 2 to 1 make
  // exactly two signals.
  QSignalSpy changes(&appearance, &Appearance::darkChanged);
  portal.change(2);
  EXPECT_TRUE(waitFor([&] { return !appearance.dark(); })) << "light did not arrive";
  portal.change(1);
  EXPECT_TRUE(waitFor([&] { return appearance.dark(); })) << "dark did not arrive";
  EXPECT_EQ(changes.count(), 2);
}

TEST_F(AppearanceTest, WithoutAPortalOrAPreferenceThePaletteDecides) {
  // No portal on the bus: the palette's window colour (light in the default palette).
  {
    // The inner scope destroys this instance before the portal appears.
    Appearance appearance;
    EXPECT_FALSE(appearance.dark());
  }
  // A portal without a preference (0) leaves it to the palette too.
  portal.scheme = 0;
  serve();
  Appearance appearance;
  EXPECT_FALSE(appearance.dark());
  portal.change(1);
  EXPECT_TRUE(waitFor([&] { return appearance.dark(); }));
  portal.change(0);
  EXPECT_TRUE(waitFor([&] { return !appearance.dark(); }));
}

// 1 is dark and 2 is light. 0 and an unknown number such as 7 give no answer, which leaves the
// choice to the palette.
TEST(AppearanceScheme, PortalValues) {
  EXPECT_EQ(Appearance::darkFromScheme(1), std::optional<bool>(true));
  EXPECT_EQ(Appearance::darkFromScheme(2), std::optional<bool>(false));
  EXPECT_EQ(Appearance::darkFromScheme(0), std::nullopt);
  EXPECT_EQ(Appearance::darkFromScheme(7), std::nullopt);
}

}  // namespace

#include "appearance_test.moc"
