#pragma once
// What the Send page's Qt Quick tests need beyond clicks: drags and drops of files as the
// window system delivers them, the clipboard, the transfers as the controller holds them,
// a keychain that fails on demand, and the QR code read back from the rendered window.
// QML reaches it as the `SendTools` singleton of `KAVROFerrow.SendTest`.

#include <QObject>
#include <QString>
#include <QStringList>

class QQuickItem;

namespace kavro::test {

class SendTestTools : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // A drag carrying the files' URLs enters target's window over target's centre (and
  // moves there); yields whether the window accepted it.
  Q_INVOKABLE bool dragEnter(QQuickItem* target, const QStringList& paths);
  Q_INVOKABLE void dragLeave(QQuickItem* target);
  // A whole drag and drop of the files onto target's centre.
  Q_INVOKABLE bool dropFiles(QQuickItem* target, const QStringList& paths);

  Q_INVOKABLE QString clipboardText() const;
  Q_INVOKABLE void setClipboardText(const QString& text) const;

  // The record's status by name in the transfers state of item's engine, or "" when the
  // record is not listed.
  Q_INVOKABLE QString recordStatus(QQuickItem* item, const QString& id) const;
  Q_INVOKABLE int recordCount(QQuickItem* item) const;
  // Revokes the record on the service, so it no longer counts against the free plan's
  // three live links.
  Q_INVOKABLE void revoke(QQuickItem* item, const QString& id) const;
  // Makes the keychain of item's engine fail every read (or stop failing).
  Q_INVOKABLE void failKeychainReads(QQuickItem* item, bool fail) const;

  // Grabs item's window as rendered, keeps the part under item and decodes the QR code in
  // it with zbarimg; yields the decoded text, or "" when nothing was found.
  Q_INVOKABLE QString decodeQr(QQuickItem* item) const;
};

}  // namespace kavro::test
