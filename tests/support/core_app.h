#pragma once
// The one QCoreApplication of a test executable that needs an event loop
// (queued signals, timers) but no window: made on first call, on the calling
// thread, and kept until the process ends.

#include <QCoreApplication>

inline QCoreApplication* core_app() {
  static int argc = 1;
  static char name[] = "tavri-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return a;
}
