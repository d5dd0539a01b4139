#include <QCoreApplication>
#include <gtest/gtest.h>

// Tests run on the main thread inside a Qt application, so coroutine and network code
// can spin the event loop (QCoro::waitFor) as the program does.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
