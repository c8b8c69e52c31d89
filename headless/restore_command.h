#pragma once
// tavri-server --restore USER/ACCESS/ALBUM/NAME: one stored file fetched back
// from the second copy (host/second_copy_restore.h) in the foreground.

#include <string>

class QString;

namespace tavri::host {
class Session;
}

// Restores `target` of the session's album root from the second copy set in
// its configuration, printing the result on standard error.
// Exit status: 0 restored (or whole already), 1 the fetch failed or the copy's
// MD5 is not the catalogue's digest (nothing replaced), 2 no second copy is set
// or the catalogue knows no such file.
int run_restore(tavri::host::Session& session, const QString& target);
