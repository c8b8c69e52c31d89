#pragma once
// tavri-server --restore-all: the whole library brought back from the second
// copy (host/library_restore.h) in the foreground, with its progress and the
// final count.

namespace tavri::host {
class Session;
}

// Restores the library of the session's album root from the second copy set
// in its configuration; progress on standard error (rewritten in place at a
// terminal, a log line every few seconds otherwise), every file left out
// named, then the count. The library's id is recorded in cfg.txt. Exit
// status: 0 every file restored (or whole already), 1 some could not be,
// 2 no second copy is set (or DEST holds another library).
int run_restore_all(tavri::host::Session& session);
