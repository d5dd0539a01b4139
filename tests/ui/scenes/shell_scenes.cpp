// The shell with each section chosen.

#include "screenshot_scenes.h"
#include "test_app.h"

namespace kavro::test {
namespace {

using ui::UiContext;

// The first scene changes nothing and shows the section the app starts in; the others choose
// theirs through the context, as no click is needed.
const SceneRegistration shellScenes{
    {QStringLiteral("shell"), [](TestApp&, QQuickWindow&) { return true; }},
    {QStringLiteral("transfers"),
     [](TestApp& app, QQuickWindow&) {
       app.context().setSection(UiContext::Section::transfers);
       // A fixed wait, since no condition is polled here.
       settle(600);
       return true;
     }},
    {QStringLiteral("settings"),
     [](TestApp& app, QQuickWindow&) {
       app.context().setSection(UiContext::Section::settings);
       settle(600);
       return true;
     }},
};

}  // namespace
}  // namespace kavro::test
