#pragma once
// Which handler serves which request code. A code whose handler is null (or
// that names an answer, not a request) has no handler: the request loop ends
// the connection without an answer.

#include "protocol/tcontext.h"

typedef int (*tcmd_handler)(tcontext* ctx);

// The handler of a request code, or null.
tcmd_handler tcmd_find_handler(int code);

// Test hook: makes `h` the handler of `code` (0..27), ahead of the table; null
// removes the override. Only for tests that drive the request loop with their
// own handlers; call it before any connection thread runs.
void tcmd_set_handler_for_test(int code, tcmd_handler h);
