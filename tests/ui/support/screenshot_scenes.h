#pragma once
// The scenes of kavro_screenshots. A scene brings a fresh application (real state layer,
// in-process reference service, window at 1080 × 720) to the state it names and yields
// whether it got there; the program then renders it in the light and the dark theme.
// Each page's scenes live in a file of their own and add themselves with a static
// SceneRegistration, so a new page adds a file and touches nothing else.

#include <QString>
#include <functional>
#include <vector>

class QQuickItem;
class QQuickWindow;

namespace kavro::test {

class ReferenceService;
class TestApp;

using Scene = std::function<bool(TestApp&, QQuickWindow&)>;

struct NamedScene {
  QString name;
  Scene scene;
  // Runs before the window loads, while nothing has read the data folder yet: for scenes
  // of what the application finds at start.
  std::function<void(TestApp&)> before = {};
};

// Every registered scene, in the order of registration within a file.
std::vector<NamedScene>& screenshotScenes();

struct SceneRegistration {
  SceneRegistration(std::initializer_list<NamedScene> scenes);
};

// The reference service of the picture being made, for scenes that stop and start it.
ReferenceService& sceneService();

// Runs the event loop until cond holds or ms have passed; yields cond.
bool settleUntil(const std::function<bool()>& cond, int ms);
void settle(int ms);

// Views made by loaders hang under their loaders in the item tree, not always in the
// object tree, so the search walks the items.
QQuickItem* findItem(QQuickItem* root, const QString& objectName);

}  // namespace kavro::test
