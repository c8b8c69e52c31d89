#include "host/library_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/md5.h"
#include "base/owners.h"
#include "host/app_paths.h"
#include "host/backup_activity.h"
#include "host/catalogue_service.h"
#include "host/library_identity.h"
#include "host/session.h"
#include "host/thumbnail_worker.h"
#include "protocol/server_context.h"
#include "store/album_layout.h"
#include "store/catalogue.h"
#include "store/library_marker.h"

namespace tavri::host {

namespace {

constexpr size_t kChunk = size_t{1} << 20;
// Within a large file the progress function hears of it this often.
constexpr int64_t kProgressBytes = int64_t{8} << 20;
constexpr char kTempPrefix[] = ".move-";
constexpr int kConnectionWaitMs = 5000;
constexpr int kWorkerWaitMs = 30000;
constexpr int64_t kRoomMarginBytes = int64_t{16} << 20;

// What the free space of the new file system must hold beyond `bytes`.
int64_t room_margin(int64_t bytes) { return bytes / 100 + kRoomMarginBytes; }

// Free bytes for an unprivileged writer on the file system of `path`; -1
// when it cannot be told.
int64_t free_bytes(const std::string& path) {
  struct statvfs v;
  if (::statvfs(path.c_str(), &v) != 0) return -1;
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

// What a file below the data folder is, by its path relative to it ("/u/…").
enum class FileKind {
  kMedia,    // <owner>/<access>/<album>/raw/<name>
  kRebuilt,  // <owner>/<access>/<album>/thumb/<name> or <owner>/flist/…: made again when lost
  kOther,    // the library's marker and anything else: moved like a photo
};

FileKind kind_of(const std::string& rel) {
  std::vector<std::string> parts;
  size_t at = 1;
  while (at <= rel.size()) {
    const size_t slash = rel.find('/', at);
    const size_t end = slash == std::string::npos ? rel.size() : slash;
    parts.push_back(rel.substr(at, end - at));
    at = end + 1;
  }
  if (parts.size() >= 3 && parts[1] == "flist") return FileKind::kRebuilt;
  if (parts.size() == 5 && (parts[1] == "private" || parts[1] == "public")) {
    if (parts[3] == "raw") return FileKind::kMedia;
    if (parts[3] == "thumb") return FileKind::kRebuilt;
  }
  return FileKind::kOther;
}

// Examines a symbolic link itself, not its target, so exists() is also true for a link that leads
// nowhere.
bool lstat_of(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

bool exists(const std::string& path) {
  struct stat st;
  return lstat_of(path, &st);
}

// 1 empty folder, 0 a folder with entries, -1 missing or not a folder.
int empty_folder(const std::string& path) {
  base::UniqueDir d(::opendir(path.c_str()));
  if (!d) return -1;
  while (dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return 0;
  }
  return 1;
}

std::string md5_of_fd(int fd) {
  char hex[33] = {};
  // Goes back to the start first, since a descriptor just written stands at its end. An empty
  // result means unreadable, never a digest, and callers have to tell the two apart before they
  // compare.
  if (::lseek(fd, 0, SEEK_SET) != 0 || base::fs::fd_md5(fd, hex) != 0) return {};
  return hex;
}

std::string md5_of_path(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd.valid() ? md5_of_fd(fd.get()) : std::string();
}

// rename(2) that never replaces: -1 with EEXIST when `to` is there. Where the
// file system cannot refuse a replacement in the rename itself, a hard link
// and an unlink do the same.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two lead to the fallback. Other errors, such as EEXIST and EXDEV, go to the caller
  // with errno as it is.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link refuses an existing target with EEXIST as well. A run cut short between link and unlink
  // leaves one file under two names; for a source and its destination, settle_existing later finds
  // equal bytes and removes the old name.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  return ::unlink(from.c_str());
}

const char* const kCatalogueCompanions[] = {"-wal", "-shm", ".copy"};

// Moves the catalogue file `from` (and its companions) to `to`. A catalogue
// already at `to` describes a data folder that was empty: it is set aside,
// never deleted. A companion at `to` without one at `from` is set aside as
// well, so that no stale WAL is ever replayed into the moved file.
int rename_catalogue(const std::string& from, const std::string& to) {
  if (!exists(from)) return 0;
  const std::string aside = ".before-move-" + std::to_string(base::clock::wall_ms());
  if (exists(to) && ::rename(to.c_str(), (to + aside).c_str()) != 0) return -1;
  for (const char* c : kCatalogueCompanions) {
    if (exists(from + c)) {
      if (::rename((from + c).c_str(), (to + c).c_str()) != 0) return -1;
    } else if (exists(to + c) && ::rename((to + c).c_str(), (to + aside + c).c_str()) != 0) {
      return -1;
    }
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return -1;
  return base::fs::fsync_folder(base::fs::parent_of(to));
}

// The catalogue at `path` now knows the rows of the data folder `from_data`
// as those of `to_data`, where the folder was renamed to. Nothing when it
// has done so already (a move continued) or there is no catalogue.
int repoint_catalogue(const std::string& path, const std::string& from_data, const std::string& to_data) {
  if (!exists(path)) return 0;
  std::string why;
  std::unique_ptr<store::Catalogue> cat = store::Catalogue::open(path, to_data, &why);
  if (!cat) {
    base::log::warning("library move: catalogue %s cannot be opened: %s", path.c_str(), why.c_str());
    return -1;
  }
  const int64_t from = cat->folder_id(from_data);
  return from == 0 ? 0 : cat->set_folder_path(from, to_data);
}

int write_move_journal_file(const MoveJournal& j) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["from"] = j.from_root;
  o["to"] = j.to_root;
  o["whole_rename"] = j.whole_rename;
  o["cancelled"] = j.cancelled;
  o["failed"] = j.failed;
  o["offered"] = j.offered;
  o["error"] = j.error;
  o["started_ms"] = j.started_ms;
  base::fs::make_folders(app_data_folder().c_str());
  return base::fs::write_file_atomic(move_journal_path(),
                                     o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
}

void remove_journal() {
  ::unlink(move_journal_path().c_str());
  base::fs::fsync_folder(app_data_folder());
}

// The lock that keeps two processes from moving at once.
class MoveLock {
 public:
  // The lock belongs to the open descriptor and ends with it, also when the process dies, so a
  // lock file left on disk blocks nobody. LOCK_NB makes a second mover fail at once instead of
  // waiting.
  MoveLock() : fd_(::open(app_data_path("library-move.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    held_ = fd_.valid() && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
  }
  bool held() const { return held_; }

 private:
  base::UniqueFd fd_;
  bool held_ = false;
};

// The per-file move of one run.
class FileMover {
 public:
  FileMover(const std::string& from_data, const std::string& to_data, const MoveProgressFn& progress,
            MoveReport* report)
      : from_(from_data), to_(to_data), progress_(progress), r_(report) {}

  // The catalogue rows of the source, by their file's path.
  void set_rows(std::map<std::string, store::CatalogueRow> rows) { rows_ = std::move(rows); }
  void set_totals(const LibrarySize& size) {
    p_.files_total = size.files;
    p_.bytes_total = size.bytes;
  }
  bool same_device = false;
  // kEssential moves every file but thumbnails and file lists; kRebuilt
  // those, each while the destination has room for it (else it is left out
  // and removed at the source: it is made again from the moved file).
  enum class Pass { kEssential, kRebuilt };
  Pass pass = Pass::kEssential;

  // Moves the files of this pass below the source (rel "" is the data
  // folder itself). 0 when the walk ended, -1 when it was cancelled or failed.
  int move_folder(const std::string& rel);

 private:
  enum class Step { kMoved, kLeft, kStop };
  Step move_file(const std::string& rel, const struct stat& st);
  Step settle_existing(const std::string& src, const std::string& dst, const std::string& rel,
                       const std::string& expected);
  Step copy_file(const std::string& src, const std::string& dst, const std::string& rel, const struct stat& st,
                 const std::string& expected);
  std::string expected_md5(const std::string& src, const struct stat& st) const;
  // Tells the progress function of `bytes_in_file` copied of the current
  // file (-1: the file is done). False when it asked to stop.
  bool tell(int64_t bytes_in_file);
  Step fail(const std::string& what, int err) {
    if (r_->error.empty()) r_->error = what + ": " + std::strerror(err);
    base::log::warning("library move: %s: %s", what.c_str(), std::strerror(err));
    return Step::kStop;
  }

  std::string from_;
  std::string to_;
  // A reference to the caller's function, as r_ is a pointer to the caller's report: both must
  // outlive the mover.
  const MoveProgressFn& progress_;
  MoveReport* r_;
  // The byte and file counts cover finished files; tell adds the running one to a copy.
  MoveProgress p_;
  // Keyed by the full path in the old data folder, the same form move_file hands to expected_md5.
  std::map<std::string, store::CatalogueRow> rows_;

 public:
  // Set by tell alone. It lets move_library tell a cancel from a failure, since move_folder
  // returns -1 for both.
  bool cancelled = false;
};

bool FileMover::tell(int64_t bytes_in_file) {
  if (!progress_) return true;
  // Works on a copy, because the argument counts from the start of the file. With 100 bytes done
  // before it, reports at 8 and 16 show 108 and 116; adding to p_ itself would count the first 8
  // twice.
  MoveProgress now = p_;
  if (bytes_in_file < 0) {
    now.current_done = now.current_size;
  } else {
    now.bytes_done += bytes_in_file;
    now.current_done = bytes_in_file;
  }
  if (progress_(now)) return true;
  cancelled = true;
  return false;
}

// Gives the catalogue's digest only while its row still describes this file. A damage mark, a
// digest that is not 32 characters long, or facts that differ from the file's present ones give an
// empty string, and the caller then takes the digest from the source's bytes.
std::string FileMover::expected_md5(const std::string& src, const struct stat& st) const {
  auto it = rows_.find(src);
  if (it == rows_.end() || it->second.damaged_ms != 0 || it->second.md5.size() != 32) return {};
  return store::same_facts(it->second.facts, store::facts_of(st)) ? it->second.md5 : std::string();
}

int FileMover::move_folder(const std::string& rel) {
  const std::string src_dir = from_ + rel;
  const std::string dst_dir = to_ + rel;
  if (base::fs::make_folders(dst_dir.c_str()) != 0) {
    fail("cannot make " + dst_dir, errno);
    return -1;
  }
  // Copies cut short by an earlier run.
  {
    base::UniqueDir d(::opendir(dst_dir.c_str()));
    while (d) {
      dirent* e = ::readdir(d.get());
      if (e == nullptr) break;
      if (std::strncmp(e->d_name, kTempPrefix, sizeof kTempPrefix - 1) == 0) {
        ::unlink((dst_dir + "/" + e->d_name).c_str());
      }
    }
  }
  std::vector<std::string> names;
  {
    base::UniqueDir d(::opendir(src_dir.c_str()));
    if (!d) {
      fail("cannot read " + src_dir, errno);
      return -1;
    }
    while (dirent* e = ::readdir(d.get())) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
  }
  int rc = 0;
  for (const std::string& name : names) {
    const std::string child = rel + "/" + name;
    // The library's marker is no file of the person's: it goes last.
    if (rel.empty() && name == store::kLibraryMarkerName) continue;
    struct stat st;
    if (!lstat_of(from_ + child, &st)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (move_folder(child) != 0) {
        rc = -1;
        break;
      }
    } else if (S_ISREG(st.st_mode) && name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) != 0) {
      const bool rebuilt = kind_of(child) == FileKind::kRebuilt;
      if (rebuilt != (pass == Pass::kRebuilt)) continue;
      if (rebuilt && !same_device && free_bytes(dst_dir) < st.st_size + kRoomMarginBytes) {
        ::unlink((from_ + child).c_str());
        ++r_->rebuilt_left_out;
        ++p_.files_done;
        p_.bytes_done += st.st_size;
        if (!tell(-1)) {
          rc = -1;
          break;
        }
        continue;
      }
      const Step s = move_file(child, st);
      if (s == Step::kStop) {
        rc = -1;
        break;
      }
    } else if (pass == Pass::kEssential) {
      // A link or another special file: nothing below the data folder is
      // reached through a link, so it is neither followed nor moved.
      r_->left.push_back(child.substr(1));
    }
  }
  std::string id;
  if (rc == 0 && rel.empty() && store::read_library_marker(from_, &id) == store::MarkerRead::kFound) {
    if (store::write_library_marker(to_, id) != 0) {
      fail("cannot write the library's marker in " + to_, errno);
      rc = -1;
    } else {
      ::unlink(store::library_marker_path(from_).c_str());
    }
  }
  // The new entries and the removals are durable before the folder counts as done.
  base::fs::fsync_folder(dst_dir);
  base::fs::fsync_folder(src_dir);
  if (rc == 0 && !rel.empty()) ::rmdir(src_dir.c_str());
  return rc;
}

FileMover::Step FileMover::settle_existing(const std::string& src, const std::string& dst, const std::string& rel,
                                           const std::string& expected) {
  // Either this move's own copy, renamed into place before the source could
  // be removed, or a file that was there before: only equal bytes let the
  // source go.
  std::string source = expected;
  if (source.empty()) {
    source = md5_of_path(src);
    ++r_->digests_taken;
  }
  const std::string there = md5_of_path(dst);
  if (!source.empty() && source == there) {
    if (::unlink(src.c_str()) != 0) return fail("cannot remove " + src, errno);
    return Step::kMoved;
  }
  base::log::warning("library move: %s is already in the new folder with other content; kept in the old folder",
                     rel.c_str() + 1);
  r_->left.push_back(rel.substr(1));
  return Step::kLeft;
}

FileMover::Step FileMover::copy_file(const std::string& src, const std::string& dst, const std::string& rel,
                                     const struct stat& st, const std::string& expected) {
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return fail("cannot open " + src, errno);
  const std::string dst_dir = base::fs::parent_of(dst);
  std::string tmp = dst_dir + "/" + kTempPrefix + "XXXXXX";
  base::UniqueFd out(::mkostemp(&tmp[0], O_CLOEXEC));
  if (!out.valid()) return fail("cannot write in " + dst_dir, errno);
  auto abandon = [&] { ::unlink(tmp.c_str()); };

  base::md5::Context ctx;
  base::md5::init(&ctx);
  const bool hash_source = expected.empty();
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t copied = 0;
  int64_t told = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      abandon();
      return fail("cannot read " + src, err);
    }
    if (n == 0) break;
    if (hash_source) base::md5::update(&ctx, buf.get(), static_cast<size_t>(n));
    if (base::fs::write_all(out.get(), buf.get(), static_cast<size_t>(n)) != 0) {
      const int err = errno;
      abandon();
      return fail("cannot write " + dst, err);
    }
    copied += n;
    if (copied - told >= kProgressBytes) {
      told = copied;
      if (!tell(copied)) {
        abandon();
        return Step::kStop;
      }
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0) {
    const int err = errno;
    abandon();
    return fail("cannot finish " + dst, err);
  }
  std::string source = expected;
  if (hash_source) {
    unsigned char d[16];
    char hex[33];
    base::md5::finish(&ctx, d);
    base::md5::to_hex(d, hex);
    source = hex;
    ++r_->digests_taken;
  }
  // Read back from the disk, not from the cache the copy went through.
  ::posix_fadvise(out.get(), 0, 0, POSIX_FADV_DONTNEED);
  const std::string copy = md5_of_fd(out.get());
  if (copy != source) {
    // The catalogue's digest may be older than the source's bytes (a disk
    // that changed them): the copy is right when it equals the bytes read.
    const std::string now = hash_source ? source : md5_of_path(src);
    if (!hash_source) ++r_->digests_taken;
    if (copy.empty() || copy != now) {
      abandon();
      return fail("the copy of " + rel.substr(1) + " differs from the original", EIO);
    }
    base::log::warning("library move: %s differs from its catalogue digest; its bytes are moved as they are",
                       rel.c_str() + 1);
  }
  if (out.close() != 0) {
    const int err = errno;
    abandon();
    return fail("cannot finish " + dst, err);
  }
  if (rename_no_replace(tmp, dst) != 0) {
    const int err = errno;
    abandon();
    if (err == EEXIST) return settle_existing(src, dst, rel, source);
    return fail("cannot rename into " + dst, err);
  }
  if (base::fs::fsync_folder(dst_dir) != 0) return fail("cannot sync " + dst_dir, errno);
  if (::unlink(src.c_str()) != 0) return fail("cannot remove " + src, errno);
  return Step::kMoved;
}

// Settles by content what is already at the destination, otherwise tries a rename on the same
// device, and copies when neither applies.
FileMover::Step FileMover::move_file(const std::string& rel, const struct stat& st) {
  const std::string src = from_ + rel;
  const std::string dst = to_ + rel;
  p_.current = rel.substr(1);
  p_.current_size = st.st_size;
  // Announces the file, and lets a cancel take effect before anything of it is touched.
  if (!tell(0)) return Step::kStop;
  const std::string expected = expected_md5(src, st);
  Step s;
  struct stat there;
  if (lstat_of(dst, &there)) {
    // A folder, link or special file holds the name, so there is no content to compare: the source
    // stays.
    if (!S_ISREG(there.st_mode)) {
      r_->left.push_back(rel.substr(1));
      s = Step::kLeft;
    } else {
      s = settle_existing(src, dst, rel, expected);
    }
  } else if (same_device && rename_no_replace(src, dst) == 0) {
    // errno is still that of the failed rename, so no call may come between the two conditions.
    // Any other error, such as EXDEV from a mount below the root, goes on to the copy.
    s = Step::kMoved;
  } else if (same_device && errno == EEXIST) {
    s = settle_existing(src, dst, rel, expected);
  } else {
    s = copy_file(src, dst, rel, st, expected);
  }
  if (s == Step::kStop) return s;
  if (s == Step::kMoved) {
    ++r_->files_moved;
    r_->bytes_moved += st.st_size;
  }
  // A file left behind counts as done as well, so that the progress can reach its totals;
  // files_moved above counts only those that left the old folder.
  ++p_.files_done;
  p_.bytes_done += st.st_size;
  // A cancel here comes after the file has moved and been counted; it only keeps the next one from
  // starting.
  if (!tell(-1)) return Step::kStop;
  return s;
}

void walk_sizes(const std::string& data, const std::string& rel, LibrarySize* size) {
  base::UniqueDir d(::opendir((data + rel).c_str()));
  if (!d) return;
  std::vector<std::string> subs;
  while (dirent* e = ::readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string child = rel + "/" + e->d_name;
    struct stat st;
    if (!lstat_of(data + child, &st)) continue;
    if (S_ISDIR(st.st_mode)) {
      subs.push_back(child);
    } else if (S_ISREG(st.st_mode) && std::strncmp(e->d_name, kTempPrefix, sizeof kTempPrefix - 1) != 0 &&
               std::strcmp(e->d_name, store::kLibraryMarkerName) != 0) {
      ++size->files;
      size->bytes += st.st_size;
      const FileKind kind = kind_of(child);
      if (kind == FileKind::kMedia) {
        ++size->media_files;
        size->media_bytes += st.st_size;
      } else if (kind == FileKind::kRebuilt) {
        ++size->rebuilt_files;
        size->rebuilt_bytes += st.st_size;
      }
    }
  }
  d.reset();
  for (const std::string& s : subs) walk_sizes(data, s, size);
}

// The catalogue of the library being moved: the one of the marker's id
// (before the move at the old folder, after a rename at the new one), which
// the move leaves where it is; null `id` when neither folder has a marker,
// and the catalogue is then the one named by the old root.
std::string moving_catalogue(const std::string& from_root, const std::string& to_root, std::string* id) {
  id->clear();
  for (const std::string& root : {from_root, to_root}) {
    if (store::read_library_marker(store::data_folder_of(root), id) == store::MarkerRead::kFound) {
      return catalogue_path(*id);
    }
  }
  id->clear();
  return older_catalogue_path(from_root);
}

std::unique_ptr<store::Catalogue> open_catalogue_if_there(const std::string& path, const std::string& data) {
  if (!exists(path)) return nullptr;
  std::string why;
  std::unique_ptr<store::Catalogue> c = store::Catalogue::open(path, data, &why);
  if (!c) base::log::warning("library move: catalogue %s cannot be opened: %s", path.c_str(), why.c_str());
  return c;
}

// Recognises a history entry that an earlier run has already carried over, so that repeating a
// move does not add it twice.
bool same_backup(const store::BackupRecord& a, const store::BackupRecord& b) {
  return a.user == b.user && a.first_ms == b.first_ms && a.last_ms == b.last_ms && a.files == b.files &&
         a.failed == b.failed && a.bytes == b.bytes;
}

// What becomes of the row of a file that was at `from_data` before a move.
enum class RowFate {
  kStays,     // the file is still at the source, or at neither place
  kCarried,   // at the destination: the row goes there, with the new facts
  kDigested,  // at the destination, edited (a new modification time): the new
              // catalogue takes its digest; the row only leaves the source
};

// The row the destination's catalogue gets for `row`, whose file is now
// `now` there; kStays or kDigested leave *moved untouched. A file whose
// size changed under the same modification time is damage: its row keeps
// the good bytes' facts and digest and goes with its damage mark.
RowFate fate_of(const store::CatalogueRow& row, const store::FileFacts& now, store::CatalogueRow* moved) {
  const store::FactsChange change = store::facts_change(row.facts, now);
  if (change == store::FactsChange::kEdited) return RowFate::kDigested;
  *moved = row;
  // The destination's own folder: the catalogue it is opened on there.
  moved->key.folder = 0;
  if (change == store::FactsChange::kSame) {
    moved->facts = now;
  } else {
    moved->facts.inode = now.inode;
    if (moved->damaged_ms == 0) moved->damaged_ms = base::clock::wall_ms();
  }
  return RowFate::kCarried;
}

// Hands the rows of the files that moved from the source's catalogue
// `from_catalogue` (`rows`, read before the move) to the destination's
// `to_catalogue`, and the backup history with them. One library has one
// catalogue: when both are the same file the rows go from the old data
// folder to the new one within it, and the history stays as it is. A file no longer at the source but at the
// destination loses its row at the source (so no check there reports it
// removed) and, unless edited, the row appears at the destination with the
// file's new facts and its damage mark (so nothing is digested again and no
// damage is forgotten). Rows of files still at the source stay. The same
// after a move that ended, stopped or failed: every file is known in the one
// catalogue of the folder it is in. The counts into *r.
void hand_over_rows(const std::string& from_catalogue, const std::string& from_data, const std::string& to_catalogue,
                    const std::string& to_root, const std::string& to_data,
                    const std::vector<store::CatalogueRow>& rows, const std::vector<store::BackupRecord>& backups,
                    MoveReport* r) {
  if (rows.empty() && backups.empty()) return;
  std::string why;
  std::unique_ptr<store::Catalogue> to = store::Catalogue::open(to_catalogue, to_data, &why);
  if (!to) {
    base::log::warning("library move: catalogue of %s cannot be opened: %s", to_root.c_str(), why.c_str());
    return;
  }
  std::vector<const store::FileKey*> gone;
  for (const store::CatalogueRow& row : rows) {
    struct stat st;
    if (exists(store::path_of_key(from_data, row.key))) continue;
    if (!lstat_of(store::path_of_key(to_data, row.key), &st) || !S_ISREG(st.st_mode)) continue;
    store::CatalogueRow moved;
    const RowFate fate = fate_of(row, store::facts_of(st), &moved);
    if (fate == RowFate::kCarried) {
      to->record_upload(moved);
      if (moved.damaged_ms != 0) to->mark_damaged(moved.key, moved.damaged_ms);
      ++r->rows_carried;
    }
    gone.push_back(&row.key);
  }
  std::vector<store::BackupRecord> have;
  to->recent_backups(INT_MAX, &have);
  // Oldest first, so that the history keeps its order.
  for (auto it = backups.rbegin(); it != backups.rend() && from_catalogue != to_catalogue; ++it) {
    bool known = false;
    for (const store::BackupRecord& h : have) known = known || same_backup(h, *it);
    if (!known) to->add_backup(*it);
  }
  // The destination's rows are committed before the source's go.
  if (to->flush() != 0 || gone.empty()) return;
  if (from_catalogue == to_catalogue) {
    const int64_t old_folder = to->add_folder(from_data);
    if (old_folder == 0) return;
    for (const store::FileKey* key : gone) {
      store::FileKey in_old = *key;
      in_old.folder = old_folder;
      to->forget(in_old);
    }
    if (to->flush() == 0) r->rows_forgotten += static_cast<int64_t>(gone.size());
    return;
  }
  std::unique_ptr<store::Catalogue> from = open_catalogue_if_there(from_catalogue, from_data);
  if (!from) return;
  for (const store::FileKey* key : gone) from->forget(*key);
  if (from->flush() == 0) r->rows_forgotten += static_cast<int64_t>(gone.size());
}

}  // namespace

LibrarySize measure_library(const std::string& data_dir) {
  LibrarySize size;
  walk_sizes(data_dir, "", &size);
  return size;
}

std::string move_journal_path() { return app_data_path("library-move.json"); }

int write_move_journal(const MoveJournal& journal) { return write_move_journal_file(journal); }

bool read_move_journal(MoveJournal* journal) {
  const std::string path = move_journal_path();
  base::UniqueFile f(base::fs::open_file(path.c_str(), "rb"));
  if (!f) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("from") || !j.contains("to") || !j["from"].is_string() ||
      !j["to"].is_string()) {
    base::log::warning("library move: %s is unreadable", path.c_str());
    return false;
  }
  journal->from_root = j["from"].get<std::string>();
  journal->to_root = j["to"].get<std::string>();
  journal->whole_rename = j.value("whole_rename", false);
  journal->cancelled = j.value("cancelled", false);
  journal->failed = j.value("failed", false);
  journal->offered = j.value("offered", false);
  journal->error = j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : std::string();
  journal->started_ms = j.value("started_ms", int64_t{0});
  return true;
}

int check_move(const std::string& from_root, const std::string& to_root, std::string* why) {
  auto refuse = [&](const char* text) {
    if (why != nullptr) *why = text;
    return -1;
  };
  if (from_root.empty() || to_root.empty() || from_root[0] != '/' || to_root[0] != '/') {
    return refuse("not an absolute path");
  }
  const std::string from = store::data_folder_of(from_root);
  const std::string to = store::data_folder_of(to_root);
  if (from == to) return refuse("the same folder");
  if (base::fs::is_within(to, from) || base::fs::is_within(from, to)) return refuse("one folder lies inside the other");
  return 0;
}

int check_room(const std::string& from_root, const std::string& to_root, std::string* why) {
  const std::string from_data = store::data_folder_of(from_root);
  const std::string to_data = store::data_folder_of(to_root);
  const std::string target = base::fs::is_folder(to_data.c_str()) ? to_data : to_root;
  struct stat from_st;
  struct stat to_st;
  if (::stat(from_data.c_str(), &from_st) != 0 || ::stat(target.c_str(), &to_st) != 0) return 0;
  if (from_st.st_dev == to_st.st_dev) return 0;
  const LibrarySize size = measure_library(from_data);
  const int64_t needed = size.bytes - size.rebuilt_bytes;
  const int64_t free = free_bytes(target);
  if (free < 0 || free >= needed + room_margin(needed)) return 0;
  if (why != nullptr) {
    *why = "The new folder has room for " + format_size(free).toStdString() + "; the albums need " +
           format_size(needed).toStdString();
  }
  return -1;
}

MoveReport move_library(const std::string& from_root, const std::string& to_root, const MoveProgressFn& progress) {
  MoveReport r;
  const int64_t began = base::clock::mono_ms();
  if (check_move(from_root, to_root, &r.error) != 0) return r;
  if (!base::fs::is_folder(to_root.c_str())) {
    r.error = "the new folder " + to_root + " is missing";
    return r;
  }
  base::fs::make_folders(app_data_folder().c_str());
  MoveLock lock;
  if (!lock.held()) {
    r.error = "another program is moving the library";
    return r;
  }
  const std::string from_data = store::data_folder_of(from_root);
  const std::string to_data = store::data_folder_of(to_root);
  // The marker the root change wrote into the new data folder names the
  // library that moves: the old folder's marker comes in its place. Another
  // library's marker there refuses the move: two libraries never mix.
  std::string from_id;
  std::string to_id;
  if (store::read_library_marker(from_data, &from_id) == store::MarkerRead::kFound &&
      store::read_library_marker(to_data, &to_id) == store::MarkerRead::kFound) {
    if (from_id != to_id) {
      r.error = "the new folder " + to_root + " holds another library";
      return r;
    }
    ::unlink(store::library_marker_path(to_data).c_str());
  }

  MoveJournal j;
  const bool continuing = read_move_journal(&j) && j.from_root == from_root && j.to_root == to_root;
  // Marks the journal of this run failed, so that it is offered to the
  // person instead of being tried again by itself.
  auto failed = [&j, &r] {
    j.failed = true;
    j.offered = false;
    j.error = r.error;
    write_move_journal_file(j);
    base::log::warning("library move from %s to %s failed: %s", j.from_root.c_str(), j.to_root.c_str(),
                       r.error.c_str());
  };
  if (check_room(from_root, to_root, &r.error) != 0) {
    if (continuing) failed();
    return r;
  }
  if (!continuing) {
    j = MoveJournal();
    j.from_root = from_root;
    j.to_root = to_root;
    j.started_ms = base::clock::wall_ms();
  }
  j.cancelled = false;
  j.failed = false;
  j.offered = false;
  j.error.clear();
  if (write_move_journal_file(j) != 0) {
    r.error = "cannot write " + move_journal_path() + ": " + std::strerror(errno);
    return r;
  }

  struct stat from_st;
  struct stat to_st;
  const bool from_there = ::stat(from_data.c_str(), &from_st) == 0 && S_ISDIR(from_st.st_mode);
  const bool same_device = from_there && ::stat(to_root.c_str(), &to_st) == 0 && from_st.st_dev == to_st.st_dev;
  const int to_empty = empty_folder(to_data);

  // One rename when nothing is there yet: the files keep their inodes, so the
  // catalogue file goes with them as it is. A move that has begun file by
  // file has files at the destination and goes on so.
  if (from_there && same_device && to_empty != 0) {
    j.whole_rename = true;
    if (write_move_journal_file(j) != 0) {
      r.error = "cannot write " + move_journal_path() + ": " + std::strerror(errno);
      return r;
    }
    if (to_empty == 1 && ::rmdir(to_data.c_str()) != 0) {
      r.error = "cannot replace the empty " + to_data + ": " + std::strerror(errno);
      failed();
      return r;
    }
    if (::rename(from_data.c_str(), to_data.c_str()) != 0) {
      const int err = errno;
      base::fs::make_folders(to_data.c_str());
      j.whole_rename = false;
      write_move_journal_file(j);
      if (err != EXDEV) {
        r.error = "cannot rename " + from_data + ": " + std::strerror(err);
        failed();
        return r;
      }
      // Another file system is mounted below the new root: file by file.
    } else {
      base::fs::fsync_folder(from_root);
      base::fs::fsync_folder(to_root);
      r.renamed = true;
    }
  }
  if (r.renamed) {
    const LibrarySize moved = measure_library(to_data);
    r.files_moved = moved.files;
    r.bytes_moved = moved.bytes;
    if (progress) {
      MoveProgress p;
      p.files_done = p.files_total = moved.files;
      p.bytes_done = p.bytes_total = moved.bytes;
      progress(p);
    }
  }

  // A library with its marker keeps its catalogue (catalogue-<id>), which
  // moves with nothing; an older one's is named by its root.
  std::string library_id;
  const std::string from_catalogue = moving_catalogue(from_root, to_root, &library_id);
  const std::string to_catalogue = library_id.empty() ? older_catalogue_path(to_root) : from_catalogue;
  if (j.whole_rename && library_id.empty()) {
    // After the folder (now or in the run that was cut short), the catalogue.
    if (rename_catalogue(from_catalogue, to_catalogue) != 0) {
      r.error = "cannot move the catalogue: " + std::string(std::strerror(errno));
      failed();
      return r;
    }
  }
  if (j.whole_rename && repoint_catalogue(to_catalogue, from_data, to_data) != 0) {
    r.error = "cannot move the catalogue's rows to the new folder";
    failed();
    return r;
  }

  if (exists(from_data)) {
    // File by file: across file systems, into a folder that holds files, or
    // what appeared in the old folder after a rename.
    FileMover mover(from_data, to_data, progress, &r);
    mover.same_device = same_device;
    mover.set_totals(measure_library(from_data));
    std::vector<store::CatalogueRow> rows;
    std::vector<store::BackupRecord> backups;
    {
      std::unique_ptr<store::Catalogue> old = open_catalogue_if_there(from_catalogue, from_data);
      if (old) {
        old->all_rows(&rows);
        old->recent_backups(INT_MAX, &backups);
      }
    }
    std::map<std::string, store::CatalogueRow> by_path;
    for (const store::CatalogueRow& row : rows) by_path.emplace(store::path_of_key(from_data, row.key), row);
    mover.set_rows(std::move(by_path));
    int walked = mover.move_folder("");
    if (walked == 0) {
      mover.pass = FileMover::Pass::kRebuilt;
      walked = mover.move_folder("");
    }
    hand_over_rows(from_catalogue, from_data, to_catalogue, to_root, to_data, rows, backups, &r);
    if (walked != 0) {
      if (mover.cancelled) {
        j.cancelled = true;
        write_move_journal_file(j);
        r.outcome = MoveReport::Outcome::kCancelled;
        r.error.clear();
      } else {
        failed();
      }
      return r;
    }
    if (r.left.empty()) ::rmdir(from_data.c_str());
  }
  remove_journal();
  r.outcome = MoveReport::Outcome::kDone;
  base::log::info(
      "library moved from %s to %s: %lld files, %lld bytes%s, %lld digests taken, %lld catalogue rows carried, %lld ms",
      from_data.c_str(), to_data.c_str(), static_cast<long long>(r.files_moved), static_cast<long long>(r.bytes_moved),
      r.renamed ? " (renamed)" : "", static_cast<long long>(r.digests_taken), static_cast<long long>(r.rows_carried),
      static_cast<long long>(base::clock::mono_ms() - began));
  return r;
}

ServedLibraryMove::ServedLibraryMove(Session& session, std::string from_root, std::string to_root)
    : session_(session), from_(std::move(from_root)), to_(std::move(to_root)) {}

void ServedLibraryMove::begin() {
  Session& s = session_;
  if (s.started()) {
    s.listener().set_held(true);
    if (s.listener().end_all_and_wait(kConnectionWaitMs) != 0) {
      base::log::warning("library move: connections still open after %d ms", kConnectionWaitMs);
    }
    s.context().queue().finish();
    if (!s.thumbnails().wait_idle(kWorkerWaitMs)) {
      base::log::warning("library move: thumbnails still being made after %d ms", kWorkerWaitMs);
    }
  }
  s.catalogue().stop();
  began_ = true;
}

MoveReport ServedLibraryMove::run(const MoveProgressFn& progress) { return move_library(from_, to_, progress); }

bool ServedLibraryMove::finish(const MoveReport& report) {
  Session& s = session_;
  bool changed = false;
  if (report.outcome != MoveReport::Outcome::kFailed) {
    std::string why;
    if (s.change_root(to_, &why) == 0) {
      changed = true;
    } else {
      base::log::warning("library move: %s cannot be the album folder: %s", to_.c_str(), why.c_str());
    }
  }
  if (began_ && s.started()) {
    // change_root has started the new root's catalogue and scanned it; a
    // move that failed midway took files out of the old root.
    if (!changed) {
      s.restart_catalogue();
      s.rescan_root();
    }
    s.listener().set_held(false);
  }
  began_ = false;
  return changed;
}

bool move_pending_at_start() {
  MoveJournal j;
  return read_move_journal(&j) && !j.cancelled && !j.failed;
}

bool move_to_offer(MoveJournal* journal) {
  MoveJournal j;
  if (!read_move_journal(&j) || (!j.cancelled && !j.failed) || j.offered) return false;
  *journal = j;
  return true;
}

void end_pending_move() {
  MoveJournal j;
  if (!read_move_journal(&j)) return;
  remove_journal();
  base::log::info("library move from %s to %s ended; both folders keep their files", j.from_root.c_str(),
                  j.to_root.c_str());
}

void root_chosen(const std::string& old_root, const std::string& new_root) {
  MoveJournal j;
  if (new_root == old_root || !read_move_journal(&j) || j.to_root == new_root) return;
  end_pending_move();
}

void pending_move_roots(const MoveJournal& journal, PendingChoice choice, std::string* from_root,
                        std::string* to_root) {
  const bool back = choice == PendingChoice::kMoveBack;
  *from_root = back ? journal.to_root : journal.from_root;
  *to_root = back ? journal.from_root : journal.to_root;
}

namespace {

MoveProgressFn logged_progress(const MoveProgressFn& progress) {
  if (progress) return progress;
  auto last_log = std::make_shared<int64_t>(0);
  return [last_log](const MoveProgress& p) {
    const int64_t now = base::clock::mono_ms();
    if (now - *last_log >= 5000) {
      *last_log = now;
      base::log::info("library move: %lld of %lld files, %lld of %lld bytes", static_cast<long long>(p.files_done),
                      static_cast<long long>(p.files_total), static_cast<long long>(p.bytes_done),
                      static_cast<long long>(p.bytes_total));
    }
    return true;
  };
}

MoveReport run_served_move(Session& session, const std::string& from_root, const std::string& to_root,
                           const MoveProgressFn& progress) {
  ServedLibraryMove move(session, from_root, to_root);
  move.begin();
  const MoveReport r = move.run(logged_progress(progress));
  move.finish(r);
  if (r.outcome == MoveReport::Outcome::kFailed) base::log::warning("library move failed: %s", r.error.c_str());
  return r;
}

}  // namespace

MoveReport settle_pending_move(Session& session, PendingChoice choice, const MoveProgressFn& progress) {
  MoveJournal j;
  MoveReport done;
  done.outcome = MoveReport::Outcome::kDone;
  if (!read_move_journal(&j)) return done;
  if (choice == PendingChoice::kLeave) {
    end_pending_move();
    return done;
  }
  std::string from;
  std::string to;
  pending_move_roots(j, choice, &from, &to);
  if (!base::fs::is_folder(to.c_str())) {
    MoveReport r;
    r.error = "the folder " + to + " is missing";
    return r;
  }
  base::log::info("library move: %s from %s to %s", choice == PendingChoice::kMoveBack ? "moving back" : "finishing",
                  from.c_str(), to.c_str());
  return run_served_move(session, from, to, progress);
}

void continue_pending_move(Session& session, const MoveProgressFn& progress) {
  MoveJournal j;
  if (!read_move_journal(&j)) return;
  if (j.cancelled || j.failed) {
    base::log::warning(
        "library move from %s to %s is waiting (%s); start with --pending-move finish to finish it, "
        "--pending-move back to move the moved files back, or --pending-move leave to leave both folders as they are",
        j.from_root.c_str(), j.to_root.c_str(), j.failed ? ("it failed: " + j.error).c_str() : "stopped by the person");
    return;
  }
  if (!base::fs::is_folder(j.to_root.c_str())) {
    base::log::warning("library move: the new album folder %s is not there; the move to it continues when it is",
                       j.to_root.c_str());
    return;
  }
  base::log::info("library move: continuing the move from %s to %s", j.from_root.c_str(), j.to_root.c_str());
  run_served_move(session, j.from_root, j.to_root, progress);
}

}  // namespace tavri::host
