/*
 * Finds the function that serves a request code by walking a constant table, which connection
 * threads can read at once without a lock.
 */
#include "protocol/command_table.h"

#include "protocol/commands.h"

namespace tavri::proto {

namespace {

struct Entry {
  Command code;
  Handler handler;
};

// Requests whose handlers are part of this build.
const Entry kHandlers[] = {
    {Command::kAuth, handle_auth},
    {Command::kPull, handle_get},
    {Command::kPush, handle_push},
    {Command::kFi, handle_fi},
    {Command::kLs, handle_ls},
    {Command::kLsn, handle_lsn},
    {Command::kHasFileAbs, handle_hasfileabs},
    {Command::kHasFile, handle_hasfile},
    {Command::kMkdir, handle_mkdir},
    {Command::kLsdir, handle_lsdir},
    {Command::kDirIcon, handle_diricon},
    {Command::kDur, handle_dur},
    {Command::kFsize, handle_fsize},
    {Command::kFtime, handle_ftime},
    {Command::kGet, handle_get},
};

}  // namespace

// The first matching row wins, so a second row for the same code would never be reached; kPull and
// kGet share handle_get.
Handler find_handler(Command code) {
  for (const Entry& e : kHandlers) {
    if (e.code == code) return e.handler;
  }
  return nullptr;
}

}  // namespace tavri::proto
