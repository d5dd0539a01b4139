#pragma once
// Whether the desktop wants light or dark: the desktop portal's
// org.freedesktop.appearance color-scheme (1 dark, 2 light, 0 no preference), read over
// D-Bus at start and followed live through its SettingChanged signal. Without a portal
// (or with no preference) the palette's window lightness decides, re-read whenever the
// application palette changes.

#include <QObject>
#include <QString>

#include <optional>

class QDBusVariant;

namespace kavro::ui {

class Appearance : public QObject {
  Q_OBJECT

 public:
  explicit Appearance(QObject* parent = nullptr);

  bool dark() const { return _dark; }
  // Fixes the answer whatever the desktop says (screenshots of both themes); absent
  // follows the desktop again.
  void pin(std::optional<bool> dark);

  // The portal's value for the desktop's scheme: 1 dark, 2 light, anything else none.
  static std::optional<bool> darkFromScheme(uint scheme);

 signals:
  void darkChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void _settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void _update();
  static bool _paletteIsDark();

  std::optional<bool> _portal;  // the portal's preference, when it has one
  std::optional<bool> _pinned;
  bool _dark = false;
};

}  // namespace kavro::ui
