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

namespace tavri::store {

enum class WalkMode {
  // Digest only files that have no row, or whose size, modification time or
  // inode differ from it. Reports nothing.
  kReconcile,
  // Read every file. Size and modification time as in the row but other
  // bytes: damaged (reported, the row's digest kept). Size or modification
  // time changed: edited by the person, digest taken anew, not reported. No
  // row: digest taken, not reported. A row whose file is gone: removed,
  // reported the first time only.
  kVerify,
};

struct Problem {
  enum class Kind { kDamaged, kRemoved };
  Kind kind = Kind::kDamaged;
  FileKey key;
  int64_t since_ms = 0;  // when it was first found (wall clock)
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
  int damaged = 0;
  int removed = 0;  // newly found missing
  std::vector<Problem> problems;
};

// Walks <catalogue.data_dir()>/owner/{private,public}/album/raw/ (regular
// files only, no symbolic links) in `mode`, writing what it learns to the
// catalogue and waiting for those writes. `progress` (may be null) is called
// after every file and during long reads; `stop` (may be null) ends the walk
// early. 0; -1 when the data folder cannot be read, the catalogue cannot be
// read, or the walk was stopped (what it recorded so far stays).
int walk_store(Catalogue& catalogue, WalkMode mode, WalkReport* report,
               const std::function<void(const WalkProgress&)>& progress = nullptr,
               const std::atomic<bool>* stop = nullptr);

}  // namespace tavri::store
