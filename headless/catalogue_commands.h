#pragma once
// tavri-server's catalogue commands: --check (one whole check of the album
// root in the foreground) and --history (the last backups of every user).

#include <string>

namespace tavri::media {
class MediaTools;
}

// Reads every stored file under `data_dir` once and compares it with its
// digest in the catalogue file `catalogue` of the library at `root`, showing a progress line on standard
// error and printing each damaged or removed file on standard output. Never
// changes a stored file; playing times it lacks are measured with `media`.
// Exit status: 0 everything whole, 1 something damaged or removed, 2 the
// check could not run (the data folder or the catalogue is not there yet:
// nothing is made; the store or the catalogue cannot be read).
int run_check(tavri::media::MediaTools& media, const std::string& root, const std::string& data_dir,
              const std::string& catalogue);

// Prints the last `per_user` backups of every user from the catalogue file
// `catalogue`. Exit status 0, or 2 when the catalogue cannot be read.
int print_history(const std::string& catalogue, const std::string& data_dir, int per_user);
