/*
 * Ties the shell's shared objects to one QML engine through a dynamic property that attachTo
 * writes and of reads back. The helper objects are made on first request, then reused, and are
 * children of the context, which deletes them with itself.
 */
#include "ui_context.h"

#include "appearance.h"
#include "connection_return.h"
#include "providers.h"
#include "quit_guard.h"

#include <QQmlEngine>

#include <stdexcept>

namespace kavro::ui {

namespace {
constexpr char kProperty[] = "_kavroUiContext";
}

UiContext::UiContext(Providers& providers, DesktopPlugins plugins, QObject* parent)
    : QObject(parent), _providers(providers), _plugins(std::move(plugins)) {}

void UiContext::attachTo(QQmlEngine& engine) {
  // Stored as a plain QObject pointer because of() reads the variant as that type before
  // qobject_cast checks it.
  engine.setProperty(kProperty, QVariant::fromValue(static_cast<QObject*>(this)));
}

UiContext& UiContext::of(const QQmlEngine* engine) {
  auto* context = engine ? qobject_cast<UiContext*>(engine->property(kProperty).value<QObject*>())
                         : nullptr;
  // A null engine ends here too, as does a property that holds some other type of object.
  if (!context)
    throw std::logic_error(
        "The QML engine has no UiContext: attach one (UiContext::attachTo) before loading "
        "the views.");
  return *context;
}

Appearance& UiContext::appearance() {
  if (!_appearance) _appearance = new Appearance(this);
  return *_appearance;
}

QuitGuard& UiContext::quitGuard() {
  if (!_quitGuard)
    _quitGuard = new QuitGuard(_providers.transfersProvider(), QuitGuard::kPauseLimit, this);
  return *_quitGuard;
}

ConnectionReturn* UiContext::connectionReturn() {
  if (!_connectionReturn && _plugins.reachability)
    _connectionReturn =
        new ConnectionReturn(_providers.transfersProvider(), *_plugins.reachability,
                             _providers.preferencesProvider(), this);
  return _connectionReturn;
}

void UiContext::setSection(Section section) {
  if (section == _section) return;
  _section = section;
  emit sectionChanged();
}

}  // namespace kavro::ui
