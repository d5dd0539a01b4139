#include <QGuiApplication>
#include <gtest/gtest.h>

// The UI's C++ units run inside a QGuiApplication, offscreen unless told otherwise (also
// when ctest lists the cases, which it does without the tests' environment).
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
