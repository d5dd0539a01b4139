#pragma once
// Every icon of the screens, by what it shows, in one place: each is a ligature of the
// "Material Symbols Outlined" font (npm material-symbols, kept under icons/), drawn as
// text in the theme's colours by Icon.qml.

#include "file_icon.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kavro::ui {

class Icons : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  // The font family to draw icons with; loaded from the module's resources on first use.
  Q_PROPERTY(QString family READ family CONSTANT)

  // Sidebar and plan card.
  Q_PROPERTY(QString send MEMBER send CONSTANT)            // upward upload arrow
  Q_PROPERTY(QString transfers MEMBER transfers CONSTANT)  // vertical swap arrows
  Q_PROPERTY(QString settings MEMBER settings CONSTANT)    // tuning sliders
  Q_PROPERTY(QString verified MEMBER verified CONSTANT)    // verified seal
  Q_PROPERTY(QString lock MEMBER lock CONSTANT)            // lock outline
  // Window buttons (the window has no system title bar).
  Q_PROPERTY(QString windowClose MEMBER windowClose CONSTANT)
  Q_PROPERTY(QString windowMinimize MEMBER windowMinimize CONSTANT)
  Q_PROPERTY(QString windowMaximize MEMBER windowMaximize CONSTANT)
  Q_PROPERTY(QString windowRestore MEMBER windowRestore CONSTANT)
  // Badges and notices.
  Q_PROPERTY(QString arrowUp MEMBER arrowUp CONSTANT)
  Q_PROPERTY(QString tick MEMBER tick CONSTANT)
  Q_PROPERTY(QString info MEMBER info CONSTANT)
  // Send page.
  Q_PROPERTY(QString clock MEMBER clock CONSTANT)
  Q_PROPERTY(QString ruler MEMBER ruler CONSTANT)
  Q_PROPERTY(QString plus MEMBER plus CONSTANT)
  Q_PROPERTY(QString block MEMBER block CONSTANT)
  Q_PROPERTY(QString pause MEMBER pause CONSTANT)
  Q_PROPERTY(QString play MEMBER play CONSTANT)
  Q_PROPERTY(QString close MEMBER close CONSTANT)
  // Link card.
  Q_PROPERTY(QString copy MEMBER copy CONSTANT)
  Q_PROPERTY(QString key MEMBER key CONSTANT)
  Q_PROPERTY(QString qrShow MEMBER qrShow CONSTANT)
  Q_PROPERTY(QString qrHide MEMBER qrHide CONSTANT)
  Q_PROPERTY(QString openInNew MEMBER openInNew CONSTANT)
  // Transfers page.
  Q_PROPERTY(QString cleaning MEMBER cleaning CONSTANT)  // cleaning brush
  // Settings page.
  Q_PROPERTY(QString person MEMBER person CONSTANT)
  Q_PROPERTY(QString premium MEMBER premium CONSTANT)        // premium badge
  Q_PROPERTY(QString encryption MEMBER encryption CONSTANT)  // encryption lock
  Q_PROPERTY(QString cloud MEMBER cloud CONSTANT)
  Q_PROPERTY(QString update MEMBER update CONSTANT)  // update download
  Q_PROPERTY(QString folder MEMBER folder CONSTANT)
  Q_PROPERTY(QString globe MEMBER globe CONSTANT)
  // Sign-in sheet and its banners.
  Q_PROPERTY(QString infinity MEMBER infinity CONSTANT)
  Q_PROPERTY(QString eye MEMBER eye CONSTANT)
  Q_PROPERTY(QString eyeOff MEMBER eyeOff CONSTANT)
  Q_PROPERTY(QString devices MEMBER devices CONSTANT)
  Q_PROPERTY(QString hourglass MEMBER hourglass CONSTANT)
  Q_PROPERTY(QString expand MEMBER expand CONSTANT)  // a choice's drop-down
  Q_PROPERTY(QString wifi MEMBER wifi CONSTANT)
  Q_PROPERTY(QString wifiOff MEMBER wifiOff CONSTANT)
  Q_PROPERTY(QString errorSign MEMBER errorSign CONSTANT)
  Q_PROPERTY(QString shield MEMBER shield CONSTANT)

 public:
  explicit Icons(QObject* parent = nullptr) : QObject(parent) {}

  static QString family();
  // The icon of a file, by its name (see fileIcon).
  Q_INVOKABLE static QString forFile(const QString& fileName);
  static QString of(FileIconKind kind);

  const QString send = QStringLiteral("upload");
  const QString transfers = QStringLiteral("swap_vert");
  const QString settings = QStringLiteral("tune");
  const QString verified = QStringLiteral("verified");
  const QString lock = QStringLiteral("lock");
  const QString windowClose = QStringLiteral("close");
  const QString windowMinimize = QStringLiteral("remove");
  const QString windowMaximize = QStringLiteral("crop_square");
  const QString windowRestore = QStringLiteral("filter_none");
  const QString arrowUp = QStringLiteral("arrow_upward");
  const QString tick = QStringLiteral("check");
  const QString info = QStringLiteral("info");
  const QString clock = QStringLiteral("schedule");
  const QString ruler = QStringLiteral("straighten");
  const QString plus = QStringLiteral("add");
  const QString block = QStringLiteral("block");
  const QString pause = QStringLiteral("pause");
  const QString play = QStringLiteral("play_arrow");
  const QString close = QStringLiteral("close");
  const QString copy = QStringLiteral("content_copy");
  const QString key = QStringLiteral("key");
  const QString qrShow = QStringLiteral("qr_code");
  const QString qrHide = QStringLiteral("qr_code_2");
  const QString openInNew = QStringLiteral("open_in_new");
  const QString cleaning = QStringLiteral("cleaning_services");
  const QString person = QStringLiteral("person");
  const QString premium = QStringLiteral("workspace_premium");
  const QString encryption = QStringLiteral("enhanced_encryption");
  const QString cloud = QStringLiteral("cloud");
  const QString update = QStringLiteral("system_update_alt");
  const QString folder = QStringLiteral("folder");
  const QString globe = QStringLiteral("public");
  const QString infinity = QStringLiteral("all_inclusive");
  const QString eye = QStringLiteral("visibility");
  const QString eyeOff = QStringLiteral("visibility_off");
  const QString devices = QStringLiteral("devices");
  const QString hourglass = QStringLiteral("hourglass_empty");
  const QString expand = QStringLiteral("expand_more");
  const QString wifi = QStringLiteral("wifi");
  const QString wifiOff = QStringLiteral("wifi_off");
  const QString errorSign = QStringLiteral("error");
  const QString shield = QStringLiteral("shield");
};

}  // namespace kavro::ui
