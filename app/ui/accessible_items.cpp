#include "accessible_items.h"

#include <QAccessible>
#include <QQuickItem>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace kavro::ui {

namespace {

class AccessibleItem : public QAccessibleQuickItem {
 public:
  using QAccessibleQuickItem::QAccessibleQuickItem;

  QAccessible::State state() const override {
    QAccessible::State st = QAccessibleQuickItem::state();
    if (!item()->isEnabled()) st.disabled = true;
    return st;
  }

  QString text(QAccessible::Text kind) const override {
    QString words = QAccessibleQuickItem::text(kind);
    // Qt names no password field, even by its label (it fears naming it by its content):
    // such a field tells its label in a property of its own, fieldName.
    if (kind == QAccessible::Name && words.isEmpty())
      words = item()->property("fieldName").toString();
    return words;
  }

  // A disabled item does nothing, whoever presses it.
  void doAction(const QString& name) override {
    if (item()->isEnabled()) QAccessibleQuickItem::doAction(name);
  }
};

QAccessibleInterface* accessibleItem(const QString&, QObject* object) {
  if (!object || !object->isQuickItemType()) return nullptr;
  auto* item = static_cast<QQuickItem*>(object);
  // The items Qt Quick itself would describe: those with an Accessible attached, and
  // the window's content item, which roots the tree.
  if (!QQuickItemPrivate::get(item)->isAccessible && item->parentItem()) return nullptr;
  return new AccessibleItem(item);
}

}  // namespace

void installAccessibleItems() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(accessibleItem);
}

}  // namespace kavro::ui
