/*
 * Pins the look that Brand supplies: the colours of the light and dark themes, the blend between
 * them and the fonts of the text styles. Colours and fonts are compared through tables, whose
 * failure messages name the role or style. The blend runs on the Qt event loop, so its test has to
 * keep processing events until the last colour arrives.
 */
#include "brand.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

using kavro::ui::Brand;

namespace {

// Compares colours as packed 8-bit channels, because QColor's own equality also looks at the
// colour spec and at finer channel values.
QRgb rgba(const QColor& c) { return c.rgba(); }

TEST(Brand, ColourRolesOfBothThemes) {
  const auto light = Brand::light();
  const auto dark = Brand::darkTheme();
  struct Row {
    const char* role;
    // A pointer to member lets one row read the same role from both themes.
    QColor kavro::ui::Theme::*member;
    QRgb light, dark;
  };
  const Row rows[] = {
      {"primary", &kavro::ui::Theme::primary, 0xFF5433E0, 0xFFA394FF},
      {"on-primary", &kavro::ui::Theme::onPrimary, 0xFFFFFFFF, 0xFF14092C},
      {"secondary", &kavro::ui::Theme::secondary, 0xFF1F6FE0, 0xFF1F6FE0},
      {"page background", &kavro::ui::Theme::pageBackground, 0xFFF7F6FB, 0xFF0E0820},
      {"surface", &kavro::ui::Theme::surface, 0xFFFFFFFF, 0xFF17102C},
      {"raised surface", &kavro::ui::Theme::raisedSurface, 0xFFEFEDF6, 0xFF0A0518},
      {"text", &kavro::ui::Theme::text, 0xFF1A1230, 0xFFF1EEFB},
      {"muted text", &kavro::ui::Theme::mutedText, 0xFF5F5779, 0xFFA8A0C4},
      {"outline", &kavro::ui::Theme::outline, 0xFFDCD8EA, 0xFF2B2145},
      {"success", &kavro::ui::Theme::success, 0xFF1F8A5F, 0xFF46C58D},
      {"error", &kavro::ui::Theme::error, 0xFFC33C50, 0xFFEF7183},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rgba(light.*row.member), row.light) << row.role;
    EXPECT_EQ(rgba(dark.*row.member), row.dark) << row.role;
  }
  EXPECT_FALSE(light.dark);
  EXPECT_TRUE(dark.dark);
}

TEST(Brand, ThemeChangeBlendsOver200ms) {
  Brand brand(nullptr);
  QSignalSpy colours(&brand, &Brand::colorsChanged);
  brand.setDark(true);
  EXPECT_TRUE(brand.dark());
  // Right after the switch the colours are still (near) the light ones...
  EXPECT_NE(rgba(brand.surface()), 0xFF17102C);
  // The clock starts a little after the blend did, which is why the lower bound below is 150 ms
  // and not 200. The 2 second limit ends the loop if the final colour never comes.
  QElapsedTimer clock;
  clock.start();
  while (rgba(brand.surface()) != 0xFF17102C && clock.elapsed() < 2000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // ...and reach the dark ones through several intermediate steps.
  EXPECT_EQ(rgba(brand.surface()), 0xFF17102C);
  EXPECT_GT(colours.count(), 2);
  EXPECT_GE(clock.elapsed(), 150);

  // Without animation the light colours must be in place on return, with no event processing in
  // between.
  brand.setDark(false, /*animated=*/false);
  EXPECT_EQ(rgba(brand.surface()), 0xFFFFFFFF);
  EXPECT_EQ(rgba(brand.primary()), 0xFF5433E0);
}

TEST(Brand, TextStyles) {
  struct Row {
    const char* style;
    QFont font;
    qreal px;
    int weight;
    qreal spacing;
  };
  const Row rows[] = {
      {"page title", Brand::pageTitle(), 28, 800, -0.6}, {"title", Brand::title(), 17, 700, 0},
      {"body", Brand::body(), 14, 400, 0},               {"small body", Brand::smallBody(), 12.5, 400, 0},
      {"label", Brand::label(), 11, 600, 0.6},
  };
  for (const auto& row : rows) {
    // Converts points to pixels at 96 dpi: 21 pt * 96 / 72 = 28 px.
    EXPECT_DOUBLE_EQ(row.font.pointSizeF() * 96 / 72, row.px) << row.style;
    EXPECT_EQ(row.font.weight(), row.weight) << row.style;
    // For example, 0.6 px is 38.4 steps of 1/64 and is kept as 38, or 0.59375, which is within the
    // tolerance.
    EXPECT_NEAR(row.font.letterSpacing(), row.spacing, 1.0 / 64) << row.style;  // Qt keeps 1/64 px
    EXPECT_EQ(row.font.families().first(), QStringLiteral(".AppleSystemUIFont")) << row.style;
  }
}

}  // namespace
