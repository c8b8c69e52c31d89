#pragma once
// Walks of the store against the catalogue: the reconciliation at start-up,
// which gives every file on disk a row with its digest (new files, files
// edited while the program was stopped, a catalogue rebuilt from nothing), and
// the whole check, which reads every stored file again and compares it with
// its digest to find damage.
//
// Neither walk ever changes, moves or deletes a stored file; they only read.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/catalogue.h"

namespace tavri::media {
class MediaTools;
}

namespace tavri::store {

// Both walks tell damage from an edit by the file's facts first
// (facts_change): a size changed under the same modification time, or a file
// now empty that had bytes, is damage without a byte read; only a new
// modification time makes an edit. A row marked damaged keeps the digest of
// the good bytes until an edit or bytes with that digest replace them.
enum class WalkMode {
  // Digest only files that have no row, or whose size, modification time or
  // inode differ from it (an edit or a new file: digest taken). Damage the
  // facts show is marked, counted and not reported: the check tells every
  // known damage when it starts. Bytes that differ under the same facts are
  // the check's to find. A row whose file is gone is marked removed and
  // reported, the first time only.
  kReconcile,
  // Read every file (or, with WalkOptions::due_before_ms, those last checked
  // before it, and every file without a row or with other facts than a
  // known damage's). Size and modification time as in the row but other
  // bytes, or facts that say damage: damaged (reported, the row's digest
  // kept). A new modification time: edited by the person, digest taken anew,
  // not reported. No row: digest taken, not reported. A row whose file is
  // gone: removed, reported the first time only.
  kVerify,
};

struct Problem {
  enum class Kind { kDamaged, kRemoved };
  Kind kind = Kind::kDamaged;
  FileKey key;
  int64_t since_ms = 0;  // when it was first found (wall clock)
  // The data folder the file is in when it is not the current one (a folder
  // the person kept at a root change); empty for the current one.
  std::string kept_folder;
};

struct WalkProgress {
  int files_done = 0;
  int files_total = 0;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
};

struct WalkReport {
  int files = 0;    // stored files found on disk
  int digests = 0;  // files read to their end
  int damaged = 0;  // found damaged (also the reconciliation's, which reports none)
  int removed = 0;  // newly found missing
  std::vector<Problem> problems;
};

struct WalkOptions {
  // Called after every file and during long reads (may be null).
  std::function<void(const WalkProgress&)> progress;
  // Set: the walk ends early (may be null).
  const std::atomic<bool>* stop = nullptr;
  // Called with each problem as it is found, before the walk goes on (may be
  // null); every problem is also in WalkReport::problems.
  std::function<void(const Problem&)> on_problem;
  // Called before every piece of a file is read (may be null): a throttle
  // that may wait, e.g. while phones send or fetch files.
  std::function<void()> pace;
  // kVerify: only files whose row was last checked before this wall time
  // are read again (files without a row or with other facts always are); 0
  // reads every file.
  int64_t due_before_ms = 0;
  // The library's data folder to walk (LibraryFolder::id); 0 the current one.
  int64_t folder = 0;
};

// Walks <the folder's data folder>/owner/{private,public}/album/raw/ (regular
// files only, no symbolic links) in `mode`, writing what it learns to the
// catalogue and waiting for those writes. Rows of an album folder that cannot
// be read are left as they are (never taken for removed). A new or edited
// media file's playing time is measured with `media`. 0; -1 when the
// data folder cannot be read, the catalogue cannot be read, or the walk was
// stopped (what it recorded so far stays).
int walk_store(Catalogue& catalogue, media::MediaTools& media, WalkMode mode, WalkReport* report,
               const WalkOptions& options);
// walk_store of every data folder of the library in turn, the current one
// first (options.folder is ignored). A kept folder that is not there (its
// disk not connected) is passed over, its rows left as they are: never taken
// for removed. The report adds up the folders'; progress counts across them.
// 0, or -1 when a folder that is there could not be walked (the others still
// are) or the walk was stopped.
int walk_library(Catalogue& catalogue, media::MediaTools& media, WalkMode mode, WalkReport* report,
                 const WalkOptions& options);
// The same with only a progress callback and a stop flag.
int walk_store(Catalogue& catalogue, media::MediaTools& media, WalkMode mode, WalkReport* report,
               const std::function<void(const WalkProgress&)>& progress = nullptr,
               const std::atomic<bool>* stop = nullptr);
int walk_library(Catalogue& catalogue, media::MediaTools& media, WalkMode mode, WalkReport* report,
                 const std::function<void(const WalkProgress&)>& progress = nullptr,
                 const std::atomic<bool>* stop = nullptr);

}  // namespace tavri::store
