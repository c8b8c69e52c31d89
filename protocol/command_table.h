#pragma once
// Which handler serves which request code. A code whose handler is null (or
// that names an answer, not a request) has no handler: the request loop ends
// the connection without an answer.

#include "protocol/connection.h"

namespace tavri::proto {

typedef int (*Handler)(Connection* ctx);

// The handler of a request code, or null.
Handler find_handler(Command code);

// Test hook: makes `h` the handler of `code` (0..27), ahead of the table; null
// removes the override. Only for tests that drive the request loop with their
// own handlers; call it before any connection thread runs.
void set_handler_for_test(Command code, Handler h);

}  // namespace tavri::proto
