/*
 * Finds the handler for a request code: one set by a test wins, then the fixed table is searched,
 * and a code in neither gives null.
 */
#include "public/command_table.h"

#include "public/commands.h"

namespace {

struct tcmd_entry {
  int code;
  tcmd_handler handler;
};

// Requests whose handlers are part of this build.
const tcmd_entry kHandlers[] = {
    {TCMD_AUTH, nullptr},
    {TCMD_PULL, nullptr},
    {TCMD_PUSH, nullptr},
    {TCMD_FI, nullptr},
    {TCMD_LS, nullptr},
    {TCMD_LSN, nullptr},
    {TCMD_HASFILEABS, nullptr},
    {TCMD_HASFILE, nullptr},
    {TCMD_MKDIR, nullptr},
    {TCMD_LSDIR, nullptr},
    {TCMD_DIRICON, nullptr},
    {TCMD_DUR, nullptr},
    {TCMD_FSIZE, nullptr},
    {TCMD_FTIME, nullptr},
    {TCMD_GET, nullptr},
};

// Indexed by request code up to TCMD_GET; static storage starts null, which means no override.
tcmd_handler g_test_handlers[TCMD_GET + 1];

}  // namespace

void tcmd_set_handler_for_test(int code, tcmd_handler h) {
  // A null `h` removes the override again; codes outside the array are ignored.
  if (code >= 0 && code <= TCMD_GET) g_test_handlers[code] = h;
}

tcmd_handler tcmd_find_handler(int code) {
  if (code >= 0 && code <= TCMD_GET && g_test_handlers[code] != nullptr) return g_test_handlers[code];
  for (const tcmd_entry& e : kHandlers) {
    if (e.code == code) return e.handler;
  }
  return nullptr;
}
