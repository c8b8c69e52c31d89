#pragma once
// Threads of the server side, without Qt. Any thread.

#include <pthread.h>

namespace tavri::base::thread {

using Id = pthread_t;
using Body = void* (*)(void*);

// Starts a joinable thread running `body(arg)`. 0, or -1 when the system
// refused (or `thread` or `body` is null).
int start(Id* thread, Body body, void* arg);
Id self();
// Lets the thread's resources go when it ends; nobody joins it. Returns 0.
int detach(Id thread);

}  // namespace tavri::base::thread
