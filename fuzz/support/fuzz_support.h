#pragma once
// What several fuzz targets share: a Qt application for the code that needs one and a stop
// for a finding that is not a crash. Coroutines run to their end with the tests' wait().

#include "wait.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace kavro::fuzz {

// Created once, on first use; lives until the process ends.
inline QCoreApplication& qtApp() {
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// A broken promise the decoder makes: abort, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

}  // namespace kavro::fuzz
