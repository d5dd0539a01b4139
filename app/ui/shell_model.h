#pragma once
// What the shell shows: the current section (sectionProvider), the sidebar's navigation
// items with the in-progress count, and the plan card. The rules are plain functions over
// the state, so they are tested without a window; ShellModel publishes them to QML and
// follows the transfers and the account.

#include "account_notifier.h"
#include "settings.h"
#include "transfers_state.h"
#include "ui_context.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;
class QQuickItem;

namespace kavro::ui {

// The Transfers item's count: the records preparing or uploading, as a decimal number;
// empty when there are none (a count of 0 is never shown).
QString inProgressCount(const QList<TransferRecord>& records);

struct PlanCardForm {
  QString label;  // "PLUS" or "FREE"
  QString icon;   // Icons: the verified seal or the lock
  QString line;   // what the plan allows
  QString link;   // empty for Plus
  bool opensSignIn = false;  // the tap opens the sign-in sheet (else the Halcyra site)
};

// The plan card for an account; accountSite is the Halcyra web site it names and opens.
PlanCardForm planCard(const Account& account, const QUrl& accountSite);

class ShellModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(int section READ section NOTIFY sectionChanged)
  Q_PROPERTY(QVariantList navItems READ navItems CONSTANT)
  Q_PROPERTY(QString transfersCount READ transfersCount NOTIFY transfersChanged)
  Q_PROPERTY(bool plus READ plus NOTIFY accountChanged)
  Q_PROPERTY(QString planLabel READ planLabel NOTIFY accountChanged)
  Q_PROPERTY(QString planIcon READ planIcon NOTIFY accountChanged)
  Q_PROPERTY(QString planLine READ planLine NOTIFY accountChanged)
  Q_PROPERTY(QString planLink READ planLink NOTIFY accountChanged)
  Q_PROPERTY(QString wordmarkFirst READ wordmarkFirst CONSTANT)
  Q_PROPERTY(QString wordmarkSecond READ wordmarkSecond CONSTANT)

 public:
  explicit ShellModel(UiContext& context, QObject* parent = nullptr);
  static ShellModel* create(QQmlEngine* qml, QJSEngine*);

  int section() const { return static_cast<int>(_context.section()); }
  // A tap on a navigation item.
  Q_INVOKABLE void select(int section);
  QVariantList navItems() const;
  QString transfersCount() const { return _count; }
  bool plus() const;
  QString planLabel() const { return _plan.label; }
  QString planIcon() const { return _plan.icon; }
  QString planLine() const { return _plan.line; }
  QString planLink() const { return _plan.link; }
  static QString wordmarkFirst() { return QStringLiteral("KAVRO"); }
  static QString wordmarkSecond() { return QStringLiteral("Ferrow"); }

  // The plan card's tap: the sign-in sheet when signed out, else the Halcyra web site.
  Q_INVOKABLE void openPlan();

  // The window of item, moved and sized by the drag areas and window buttons. A drag
  // the window system cannot take over yields false: the caller moves the window itself.
  Q_INVOKABLE bool startWindowDrag(QQuickItem* item);
  Q_INVOKABLE void toggleMaximized(QQuickItem* item);
  Q_INVOKABLE void minimizeWindow(QQuickItem* item);
  Q_INVOKABLE void closeWindow(QQuickItem* item);

 signals:
  void sectionChanged();
  void transfersChanged();
  void accountChanged();
  // The sign-in sheet should open.
  void signInRequested();

 private:
  template <typename F>
  auto _withWindow(QQuickItem* item, F f);
  void _readTransfers();
  void _readAccount();

  UiContext& _context;
  QString _count;
  Account _account;
  PlanCardForm _plan;
};

}  // namespace kavro::ui
