/*
 * Each componentComplete finds the UiContext through the engine that created the object and passes
 * its providers and plug-ins to attach; UiContext::of throws std::logic_error when that engine has
 * no context.
 */
#include "send_view_models.h"

#include "providers.h"
#include "send_session.h"
#include "ui_context.h"

#include <QQmlEngine>

namespace kavro::ui {

void QmlSendPageModel::componentComplete() {
  auto& context = UiContext::of(qmlEngine(this));
  auto& providers = context.providers();
  attach(providers.transfersProvider(), providers.accountProvider(),
         SendSession::of(context), context.plugins().filePicker,
         providers.settings().apiBase.host());
}

void QmlLinkCardModel::componentComplete() {
  auto& context = UiContext::of(qmlEngine(this));
  attach(context.providers().transfersProvider(), context.providers().platform()->urlOpener);
}

}  // namespace kavro::ui
