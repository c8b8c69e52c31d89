#pragma once
// Which handler serves which request code. A code whose handler is null (or
// that names an answer, not a request) has no handler: the request loop ends
// the connection without an answer.

#include "protocol/connection.h"

namespace tavri::proto {

typedef int (*Handler)(Connection* ctx);

// The handler of a request code in the table of this build, or null. A
// server may put handlers of its own ahead of it (ServerContext::handler).
Handler find_handler(Command code);

}  // namespace tavri::proto
