/*
 * Works out which library an album root holds and which catalogue file belongs to it, then brings
 * the disk in line. look_at_library() weighs the marker in the data folder, the configured id and
 * the catalogues kept by the application, and answers a LibraryLookup. settle_library() acts on
 * that answer, which must have been made for the same root: it makes the data folder, writes the
 * marker and renames an older catalogue.
 */
#include "host/library_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fs.h"
#include "base/log.h"
#include "host/app_paths.h"
#include "host/catalogue_service.h"
#include "store/album_layout.h"
#include "store/catalogue.h"
#include "store/library_marker.h"

namespace tavri::host {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  // lstat() counts a dangling link as existing, so a rename does not silently replace one.
  return ::lstat(path.c_str(), &st) == 0;
}

LibraryLookup lookup_of(LibraryLookup::State state, const std::string& id) {
  LibraryLookup l;
  l.state = state;
  // Every state but kMissing gets a new id when none is given. A missing library without a
  // configured id keeps both id and catalogue empty.
  l.id = id.empty() && state != LibraryLookup::State::kMissing ? store::new_library_id() : id;
  if (!l.id.empty()) l.catalogue = catalogue_path(l.id);
  return l;
}

// The configured library's catalogue knows files: the one of its id, or
// before an id was recorded the one named by the root.
bool configured_library_knows_files(const std::string& root, const std::string& configured_id) {
  return store::catalogue_knows_files(configured_id.empty() ? older_catalogue_path(root)
                                                            : catalogue_path(configured_id));
}

}  // namespace

std::string older_catalogue_path(const std::string& root) { return app_data_path(store::catalogue_file_name(root)); }

std::string catalogue_of_root(const std::string& root) {
  std::string id;
  if (store::read_library_marker(store::data_folder_of(root), &id) == store::MarkerRead::kFound) {
    return catalogue_path(id);
  }
  return older_catalogue_path(root);
}

std::string missing_library_text(const std::string& root) {
  return "The album folder " + root + " is not there (is the disk connected?)";
}

LibraryLookup look_at_library(const std::string& root, const std::string& configured_id, LookFor why) {
  const std::string data = store::data_folder_of(root);
  const std::string older = older_catalogue_path(root);
  std::string marker;
  if (store::read_library_marker(data, &marker) == store::MarkerRead::kFound) {
    // At a start with A configured and a marker naming B, the answer is kMissing for A if A's
    // catalogue knows files, so another disk at the same place does not take over. If it knows
    // none, B is kReady.
    if (why == LookFor::kStart && marker != configured_id && !configured_id.empty() &&
        configured_library_knows_files(root, configured_id)) {
      return lookup_of(LibraryLookup::State::kMissing, configured_id);
    }
    LibraryLookup l = lookup_of(LibraryLookup::State::kReady, marker);
    if (!exists(l.catalogue) && exists(older)) l.older_catalogue = older;
    return l;
  }
  const bool data_there = base::fs::is_folder(data.c_str());
  if (why == LookFor::kStart && configured_library_knows_files(root, configured_id)) {
    // An older library whose catalogue is named by its root is adopted
    // only where its data folder is.
    if (configured_id.empty() && data_there) {
      LibraryLookup l = lookup_of(LibraryLookup::State::kAdopt, std::string());
      l.older_catalogue = older;
      return l;
    }
    // With an id on record the marker should have been found. Answering kNew here would start an
    // empty library where the disk is not mounted.
    return lookup_of(LibraryLookup::State::kMissing, configured_id);
  }
  // At a start this is reached only when the configured library knows no files, and a recorded id
  // then rules out adoption; a root just chosen may be adopted either way.
  if (data_there && exists(older) && (why == LookFor::kChosenRoot || configured_id.empty())) {
    LibraryLookup l = lookup_of(LibraryLookup::State::kAdopt, std::string());
    l.older_catalogue = older;
    return l;
  }
  return lookup_of(LibraryLookup::State::kNew, configured_id);
}

int settle_library(const std::string& root, const LibraryLookup& lookup, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    return -1;
  };
  if (lookup.state == LibraryLookup::State::kMissing) {
    // fail() appends the text of errno, which no call has set on this path.
    errno = ENOENT;
    return fail(missing_library_text(root));
  }
  const std::string data = store::data_folder_of(root);
  if (lookup.state == LibraryLookup::State::kNew && base::fs::make_folders(data.c_str()) != 0) {
    return fail("cannot make " + data);
  }
  if (lookup.state != LibraryLookup::State::kReady) {
    // The marker first: a start cut short after it renames the catalogue as
    // a kReady adoption.
    if (store::write_library_marker(data, lookup.id) != 0) return fail("cannot write the marker in " + data);
  }
  // The rename runs only while the id's own name is free, so an existing catalogue is not replaced
  // and a repeated call changes nothing.
  if (!lookup.older_catalogue.empty() && exists(lookup.older_catalogue) && !exists(lookup.catalogue)) {
    // SQLite finds these files by the database's name, and -wal may hold commits not yet in the
    // main file. They move first: after an interruption the older main file is still there, so the
    // next run finishes the job.
    for (const char* companion : {"-wal", "-shm"}) {
      const std::string from = lookup.older_catalogue + companion;
      if (exists(from) && ::rename(from.c_str(), (lookup.catalogue + companion).c_str()) != 0) {
        return fail("cannot rename " + from);
      }
    }
    if (::rename(lookup.older_catalogue.c_str(), lookup.catalogue.c_str()) != 0) {
      return fail("cannot rename " + lookup.older_catalogue);
    }
    base::fs::fsync_folder(base::fs::parent_of(lookup.catalogue));
    base::log::info("library of %s: catalogue %s is now %s", root.c_str(), lookup.older_catalogue.c_str(),
                    lookup.catalogue.c_str());
  }
  return 0;
}

}  // namespace tavri::host
