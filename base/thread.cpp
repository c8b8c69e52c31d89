/*
 * Starts, identifies and detaches POSIX threads with default attributes, folding start errors into
 * -1 and keeping no state.
 */
#include "base/thread.h"

namespace tavri::base::thread {

int start(Id* thread, Body fn, void* arg) {
  if (thread == nullptr || fn == nullptr) return -1;
  return pthread_create(thread, nullptr, fn, arg) == 0 ? 0 : -1;
}

Id self() { return pthread_self(); }

int detach(Id thread) {
  pthread_detach(thread);
  return 0;
}

}  // namespace tavri::base::thread
