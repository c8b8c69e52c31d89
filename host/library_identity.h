#pragma once
// Which library an album root holds, and whether it may be served. A library
// has a random id; each of its data folders carries it in its marker
// (store/library_marker.h), cfg.txt and the library's catalogue
// (catalogue-<id>.sqlite) record it. A root whose data folder or marker is
// missing, or names another library, while this computer's catalogue of the
// configured library knows files is a disk that is not there: nothing is
// made on it and nothing is marked removed. Any thread.

#include <string>

namespace tavri::host {

// <application data folder>/catalogue-<hash of root>.sqlite: the catalogue of
// a library from before the marker, named by its root.
std::string older_catalogue_path(const std::string& root);

// The catalogue of the library whose data folder is the root's: the one of
// its marker's id, or older_catalogue_path(root) without a marker.
std::string catalogue_of_root(const std::string& root);

// "The album folder <root> is not there (is the disk connected?)".
std::string missing_library_text(const std::string& root);

struct LibraryLookup {
  enum class State {
    kReady,    // the data folder's marker names the library to serve
    kAdopt,    // an older library: a data folder without a marker, a catalogue named by the root
    kNew,      // no marker, no catalogue that knows files: the library is made (data folder, marker)
    kMissing,  // the data folder or marker is missing or another library's, the catalogue knows files
  };
  State state = State::kMissing;
  // The library's id: the marker's (kReady), the one to write (kNew, kAdopt),
  // the configured one (kMissing).
  std::string id;
  // The catalogue file of `id`.
  std::string catalogue;
  // A catalogue named by the root that becomes `catalogue` (kAdopt, or a
  // kReady adoption cut short); empty when there is none to rename.
  std::string older_catalogue;
};

// Why the root is looked at.
enum class LookFor {
  // The configured root at start and while it is not there: a data folder
  // or marker missing (or another library's) is a disk that is away when the
  // configured library's catalogue knows files.
  kStart,
  // A root the user chose: a folder without a marker becomes a data folder
  // of the configured library (or, holding a catalogue named by the root, an
  // older library of its own); never kMissing.
  kChosenRoot,
};

// What the data folder of `root` holds against the library cfg.txt names
// (`configured_id`, empty when none is recorded yet). Reads only; a kNew or
// kAdopt without a configured id gets a new random id.
LibraryLookup look_at_library(const std::string& root, const std::string& configured_id, LookFor why);

// Makes the library `lookup` describes on `root`: its data folder (kNew),
// its marker (kNew, kAdopt), the older catalogue renamed with its -wal and
// -shm companions to lookup.catalogue (when that does not exist yet).
// Nothing for kMissing. 0, or -1 with the reason in *error.
int settle_library(const std::string& root, const LibraryLookup& lookup, std::string* error);

}  // namespace tavri::host
