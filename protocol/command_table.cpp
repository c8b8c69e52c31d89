#include "protocol/command_table.h"

#include "protocol/commands.h"

namespace {

struct tcmd_entry {
  int code;
  tcmd_handler handler;
};

// Requests whose handlers are part of this build.
const tcmd_entry kHandlers[] = {
    {TCMD_AUTH, on_cmd_auth},
    {TCMD_PULL, on_cmd_get},
    {TCMD_PUSH, on_cmd_put},
    {TCMD_FI, on_cmd_fi},
    {TCMD_LS, on_cmd_ls},
    {TCMD_LSN, on_cmd_lsn},
    {TCMD_HASFILEABS, on_cmd_hasfileabs},
    {TCMD_HASFILE, on_cmd_hasfile},
    {TCMD_MKDIR, on_cmd_mkdir},
    {TCMD_LSDIR, on_cmd_lsdir},
    {TCMD_DIRICON, on_cmd_diricon},
    {TCMD_DUR, on_cmd_dur},
    {TCMD_FSIZE, on_cmd_fsize},
    {TCMD_FTIME, on_cmd_ftime},
    {TCMD_GET, on_cmd_get},
};

tcmd_handler g_test_handlers[TCMD_GET + 1];

}  // namespace

void tcmd_set_handler_for_test(int code, tcmd_handler h) {
  if (code >= 0 && code <= TCMD_GET) g_test_handlers[code] = h;
}

tcmd_handler tcmd_find_handler(int code) {
  if (code >= 0 && code <= TCMD_GET && g_test_handlers[code] != nullptr) return g_test_handlers[code];
  for (const tcmd_entry& e : kHandlers) {
    if (e.code == code) return e.handler;
  }
  return nullptr;
}
