#include "store/album_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/owners.h"
#include "media/media_tools.h"
#include "store/album_layout.h"
#include "store/catalogue.h"

namespace tavri::store {

// Each file list written ("flist PATH: N entries, M measured"), for a person
// who asks: QT_LOGGING_RULES="tavri.listing.debug=true" (off by default).
const base::log::Category lcFileList{"tavri.listing"};

namespace {

// Saturates instead of overflowing: a phone may set any time on a file.
int64_t timespec_ns(const struct timespec& ts) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(ts.tv_sec), int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(ts.tv_nsec), &ns)) {
    return ts.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

// Taken before main: a temporary upload file last changed before this moment
// was left by an earlier process. Read from the coarse clock, the one the
// kernel stamps file times with: the precise clock runs up to a tick ahead
// of it, so a file made just after the start could otherwise look older than
// the start and be deleted while its upload runs.
int64_t coarse_now_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return timespec_ns(ts);
}
const int64_t g_process_start_ns = coarse_now_ns();

// Size and modification time of the entry `name` of the open folder `folder`
// (a link is not followed) as the records keep them; both stay 0 when it
// cannot be examined or is a link.
void size_and_mtime(int folder, const std::string& name, uint64_t* size, int64_t* mtime_ns) {
  struct stat st {};
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return;
  *size = static_cast<uint64_t>(st.st_size);
  *mtime_ns = store::mtime_ns(st);
}

const char* str_or_empty(const char* s) { return s != nullptr ? s : ""; }

std::map<std::string, std::unique_ptr<AlbumRecord>>& album_table(UserRecord* u, const char* access, std::mutex** lock) {
  if (std::strcmp(access_folder(str_or_empty(access)), "private") == 0) {
    *lock = &u->private_lock;
    return u->private_dirs;
  }
  *lock = &u->public_lock;
  return u->public_dirs;
}

// Last non-empty component of `path`, or "" when it has none.
std::string file_key(const char* path) {
  std::vector<std::string> parts = base::fs::split(str_or_empty(path), "/", true);
  return parts.empty() ? std::string() : parts.back();
}

void collect_name(void* user_data, const char*, const char* name, int name_len) {
  static_cast<std::vector<std::string>*>(user_data)->emplace_back(name, static_cast<size_t>(name_len));
}

// Deletes the temporaries of `folder` whose names begin with `prefix` (an
// album folder's ".upload-*", a thumb folder's ".thumb-*") that no job of this
// process is writing: such a file is newer than this process (an upload also
// holds a lock on its own, flock), and one a crashed or stopped process left
// behind is unlocked and older than this process. `what` names them in the
// log line. The folder is read beneath the data folder `data`, and each file
// opened and removed in it, never through a link.
void remove_stale_temporaries(const std::string& data, const std::string& folder, const char* prefix,
                              const char* what) {
  base::UniqueDir d = base::fs::open_folder_under(data.c_str(), folder.c_str());
  if (!d) return;
  const size_t prefix_len = std::strlen(prefix);
  std::vector<std::string> stale;
  while (struct dirent* e = readdir(d.get())) {
    if (std::strncmp(e->d_name, prefix, prefix_len) == 0) stale.emplace_back(e->d_name);
  }
  for (const std::string& name : stale) {
    std::string p = folder + "/" + name;
    base::UniqueFd fd(openat(dirfd(d.get()), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // An upload sets the phone's times on its temporary file before the rename,
    // and those may lie ahead: the change time still tells when it was written.
    if (std::min(mtime_ns(st), timespec_ns(st.st_ctim)) >= g_process_start_ns) continue;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (unlinkat(dirfd(d.get()), name.c_str(), 0) == 0) {
      base::log::trace("sdb remove stale %s: %s", what, base::log::Peer(p.c_str()).c_str());
    }
  }
}

struct pending_update {
  FileRecord* rec;
  std::string path;
  uint64_t size;
  int64_t mtime_ns;
  int64_t duration;
};

// Playing times the catalogue knows, by "access/album/name" of one user:
// what the scan need not measure again.
using KnownTimes = std::map<std::string, const CatalogueRow*>;

// The catalogue's playing time of the media file `path` with the facts it
// was measured on, when its row belongs to the same inode as the file now;
// none (seconds unknown) otherwise. playing_time compares size and time.
KnownDuration known_duration(const KnownTimes* known, const std::string& key, const std::string& data,
                             const std::string& path) {
  KnownDuration out;
  if (known == nullptr) return out;
  auto it = known->find(key);
  struct stat st {};
  if (it == known->end() || base::fs::stat_under(data.c_str(), path.c_str(), &st) != 0 ||
      it->second->facts.inode != static_cast<uint64_t>(st.st_ino)) {
    return out;
  }
  out.size = it->second->facts.size;
  out.mtime_ns = it->second->facts.mtime_ns;
  out.seconds = it->second->duration;
  return out;
}

// Playing times the start-up scan measures at once; the thumbnail helper
// answers as many side by side.
constexpr size_t kScanMeasurers = 4;

// One album of the scan; every folder and file is reached beneath the data
// folder `data`, and links in raw/ are left out as every listing leaves them.
void scan_album(AlbumIndex& index, media::MediaTools& media, const std::string& data, const std::string& access_dir,
                const std::string& user, const char* access, const std::string& album, const KnownTimes* known) {
  std::string album_dir = access_dir + "/" + album;
  remove_stale_temporaries(data, album_dir, ".upload-", "upload");
  remove_stale_temporaries(data, album_dir + "/thumb", ".thumb-", "thumbnail");

  AlbumRecord* rec = index.find_album(user.c_str(), access, album.c_str(), true);
  if (rec == nullptr) return;
  std::string raw = album_dir + "/raw";

  // The folder is read and every file looked at, and the playing times
  // measured (several at once: each is a round trip to the thumbnail helper),
  // before the album is locked, so that requests about the album are never
  // held up by the measuring.
  struct Found {
    std::string name;
    std::string path;
    uint64_t size = 0;
    int64_t mtime = 0;
    int64_t duration = 0;
    KnownDuration known;
  };
  std::vector<Found> found;
  base::UniqueFd raw_fd;
  {
    std::vector<std::string> names;
    if (base::fs::list_folder_under(data.c_str(), raw.c_str(), &names, collect_name) < 0) return;
    raw_fd.reset(base::fs::open_under(data.c_str(), raw.c_str(), O_PATH | O_DIRECTORY));
    if (!raw_fd.valid()) return;
    for (std::string& name : names) {
      Found f;
      f.name = std::move(name);
      f.path = raw + "/" + f.name;
      found.push_back(std::move(f));
    }
  }
  std::vector<Found*> to_measure;
  for (Found& f : found) {
    size_and_mtime(raw_fd.get(), f.name, &f.size, &f.mtime);
    if (!has_playing_time(f.name.c_str())) continue;
    f.known = known_duration(known, std::string(access) + "/" + album + "/" + f.name, data, f.path);
    to_measure.push_back(&f);
  }
  std::atomic<size_t> next{0};
  auto measure = [&] {
    for (size_t i = next++; i < to_measure.size(); i = next++) {
      Found& f = *to_measure[i];
      f.duration = playing_time(media, f.path.c_str(), static_cast<int64_t>(f.size), f.mtime, &f.known);
    }
  };
  std::vector<std::thread> measurers;
  for (size_t t = 1; t < std::min<size_t>(kScanMeasurers, to_measure.size()); ++t) measurers.emplace_back(measure);
  measure();
  for (std::thread& t : measurers) t.join();

  std::vector<pending_update> pending;
  std::vector<std::pair<FileRecord*, std::string>> not_found;
  {
    std::lock_guard<std::mutex> album_lock(rec->lock);
    std::set<std::string> names;
    for (const Found& f : found) names.insert(f.name);
    for (const auto& entry : rec->files) {
      if (names.count(entry.first) == 0) not_found.emplace_back(entry.second.get(), raw + "/" + entry.first);
    }
    for (const Found& f : found) {
      auto it = rec->files.find(f.name);
      if (it == rec->files.end()) {
        auto r = std::make_unique<FileRecord>();
        r->location = f.name;
        r->size = f.size;
        r->mtime_ns = f.mtime;
        r->duration = f.duration;
        rec->files.emplace(f.name, std::move(r));
      } else {
        // A record that a request made meanwhile may be in use: it is updated
        // under its own lock once the album lock is released.
        pending.push_back({it->second.get(), f.path, f.size, f.mtime, f.duration});
      }
    }
  }
  // Records loaded from the catalogue whose files are gone; looked at once
  // more, since an upload may have stored the file after the folder was read.
  for (const auto& [file, path] : not_found) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
    std::lock_guard<std::mutex> file_lock(file->lock);
    file->gone = true;
  }
  for (const pending_update& u : pending) {
    {
      // A record loaded from the catalogue that already says what was found
      // needs no second look at the file.
      std::lock_guard<std::mutex> file_lock(u.rec->lock);
      if (u.rec->size == u.size && u.rec->mtime_ns == u.mtime_ns && u.rec->duration == u.duration && !u.rec->gone) {
        continue;
      }
    }
    struct stat st {};
    if (base::fs::stat_under(data.c_str(), u.path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != u.size ||
        mtime_ns(st) != u.mtime_ns) {
      continue;  // changed since it was measured; its writer records it
    }
    std::lock_guard<std::mutex> file_lock(u.rec->lock);
    u.rec->location = file_key(u.path.c_str());
    u.rec->size = u.size;
    u.rec->mtime_ns = u.mtime_ns;
    u.rec->duration = u.duration;
  }
}

// Playing time of the media file `path` of the album, reusing its index
// record when size and modification time match. Sets *measured when it probed.
int64_t list_duration(AlbumIndex& index, media::MediaTools& media, const char* user, const char* access,
                      const char* album, const char* name, const char* path, uint64_t size, int64_t mtime,
                      bool* measured) {
  FileRecord* rec = nullptr;
  if (user != nullptr && access != nullptr && album != nullptr) rec = index.add_file(user, access, album, name);
  KnownDuration known;
  if (rec != nullptr) {
    std::lock_guard<std::mutex> g(rec->lock);
    known = KnownDuration{static_cast<int64_t>(rec->size), rec->mtime_ns, rec->duration};
  }
  const int64_t duration = playing_time(media, path, static_cast<int64_t>(size), mtime, &known, measured);
  if (rec != nullptr && *measured) {
    std::lock_guard<std::mutex> g(rec->lock);
    rec->size = size;
    rec->mtime_ns = mtime;
    rec->duration = duration;
  }
  return duration;
}

}  // namespace

std::mutex* AlbumIndex::list_lock(const std::string& list_path) {
  std::lock_guard<std::mutex> g(list_locks_lock_);
  std::unique_ptr<std::mutex>& m = list_locks_[list_path];
  if (!m) m = std::make_unique<std::mutex>();
  return m.get();
}

UserRecord* AlbumIndex::add_user(const char* user) {
  std::lock_guard<std::mutex> g(lock);
  std::unique_ptr<UserRecord>& u = users[str_or_empty(user)];
  if (!u) u = std::make_unique<UserRecord>();
  return u.get();
}

AlbumRecord* AlbumIndex::find_album(const char* user, const char* access, const char* dir, bool create) {
  UserRecord* u = add_user(user);
  std::mutex* table_lock = nullptr;
  auto& table = album_table(u, access, &table_lock);
  std::lock_guard<std::mutex> g(*table_lock);
  auto it = table.find(str_or_empty(dir));
  if (it != table.end()) return it->second.get();
  if (!create) return nullptr;
  auto rec = std::make_unique<AlbumRecord>();
  AlbumRecord* out = rec.get();
  table.emplace(str_or_empty(dir), std::move(rec));
  return out;
}

FileRecord* AlbumIndex::add_file(const char* user, const char* access, const char* dir, const char* path) {
  std::string key = file_key(path);
  if (key.empty()) return nullptr;
  AlbumRecord* d = find_album(user, access, dir, true);
  FileRecord* out = nullptr;
  {
    std::lock_guard<std::mutex> g(d->lock);
    auto it = d->files.find(key);
    if (it == d->files.end()) {
      auto rec = std::make_unique<FileRecord>();
      out = rec.get();
      d->files.emplace(key, std::move(rec));
      return out;
    }
    out = it->second.get();
  }
  std::lock_guard<std::mutex> g(out->lock);
  out->gone = false;
  return out;
}

bool AlbumIndex::record_placed(const char* user, const char* access, const char* dir, const std::string& path,
                               uint64_t size, int64_t mtime_ns, int64_t duration) {
  FileRecord* rec = add_file(user, access, dir, path.c_str());
  if (rec == nullptr) return false;
  std::lock_guard<std::mutex> g(rec->lock);
  rec->location = path;
  rec->size = size;
  rec->duration = duration;
  rec->mtime_ns = mtime_ns;
  return true;
}

namespace {

// Every row of `cat` when it is the catalogue of `root`'s data folder; false
// (rows empty) otherwise.
bool catalogue_rows_of(Catalogue* cat, const std::string& root, std::vector<CatalogueRow>* rows) {
  if (cat == nullptr || cat->data_dir() != data_folder_of(root) || cat->all_rows(rows) != 0) {
    rows->clear();
    return false;
  }
  return true;
}

int load_rows(AlbumIndex& index, const std::vector<CatalogueRow>& rows, int64_t start) {
  int loaded = 0;
  AlbumRecord* album = nullptr;
  const CatalogueRow* album_of = nullptr;
  for (const CatalogueRow& r : rows) {
    if (r.removed_ms != 0) continue;
    // Rows come in key order: one album lookup per album.
    if (album_of == nullptr || album_of->key.owner != r.key.owner || album_of->key.access != r.key.access ||
        album_of->key.album != r.key.album) {
      album = index.find_album(r.key.owner.c_str(), r.key.access.c_str(), r.key.album.c_str(), true);
      album_of = &r;
    }
    if (album == nullptr) continue;
    std::lock_guard<std::mutex> album_lock(album->lock);
    // A record a request made meanwhile knows the file better.
    if (album->files.count(r.key.name) != 0) continue;
    auto rec = std::make_unique<FileRecord>();
    rec->location = r.key.name;
    rec->size = static_cast<uint64_t>(r.facts.size);
    rec->mtime_ns = r.facts.mtime_ns;
    rec->duration = r.duration < 0 ? kUnknownDuration : r.duration;
    album->files.emplace(r.key.name, std::move(rec));
    ++loaded;
  }
  if (loaded > 0) {
    base::log::debug("index loaded from the catalogue: %d files, %lld ms", loaded,
                     static_cast<long long>(base::clock::mono_ms() - start));
  }
  return loaded;
}

}  // namespace

int load_index_from_catalogue(AlbumIndex& index, Catalogue* catalogue, const std::string& root) {
  const int64_t start = base::clock::mono_ms();
  std::vector<CatalogueRow> rows;
  return catalogue_rows_of(catalogue, root, &rows) ? load_rows(index, rows, start) : 0;
}

void scan_root(AlbumIndex& index, media::MediaTools& media, Catalogue* catalogue, const std::string& root) {
  int64_t start = base::clock::mono_ms();
  std::string data = data_folder_of(root);
  std::vector<CatalogueRow> rows;
  if (catalogue_rows_of(catalogue, root, &rows)) load_rows(index, rows, start);
  std::vector<std::string> users;
  base::fs::list_subfolders_under(data.c_str(), data.c_str(), users, true);
  // With the catalogue of this root, only media files that changed since
  // their row was written are measured again.
  std::map<std::string, KnownTimes> known;
  {
    for (const CatalogueRow& r : rows) {
      if (r.duration != kUnknownDuration && has_playing_time(r.key.name.c_str())) {
        known[r.key.owner][r.key.access + "/" + r.key.album + "/" + r.key.name] = &r;
      }
    }
  }
  for (const std::string& user : users) {
    index.add_user(user.c_str());
    base::log::trace("sdb add user %s", base::log::Peer(user.c_str()).c_str());
    for (const char* access : {"private", "public"}) {
      std::string access_dir = data + "/" + user + "/" + access;
      base::log::trace("sdb access_dir: %s", base::log::Peer(access_dir.c_str()).c_str());
      std::vector<std::string> albums;
      base::fs::list_subfolders_under(data.c_str(), access_dir.c_str(), albums, true);
      auto k = known.find(user);
      for (const std::string& album : albums) {
        scan_album(index, media, data, access_dir, user, access, album, k != known.end() ? &k->second : nullptr);
      }
    }
  }
  base::log::debug("scan_root cost: %lld ms", static_cast<long long>(base::clock::mono_ms() - start));
}

int write_file_list(AlbumIndex& index, media::MediaTools& media, const char* raw_dir, const char* list_path) {
  if (raw_dir == nullptr || list_path == nullptr) return -1;
  // The deepest folder both paths lie in.
  std::string top;
  for (size_t i = 0; raw_dir[i] != '\0' && raw_dir[i] == list_path[i]; ++i) {
    if (raw_dir[i] == '/') top.assign(raw_dir, i);
  }
  if (top.empty()) top = "/";
  return write_file_list(index, media, top.c_str(), raw_dir, list_path, nullptr, nullptr, nullptr);
}

int write_file_list(AlbumIndex& index, media::MediaTools& media, const char* data_dir, const char* raw_dir,
                    const char* list_path, const char* user, const char* access, const char* album) {
  if (data_dir == nullptr || raw_dir == nullptr || list_path == nullptr ||
      !base::fs::is_folder_under(data_dir, raw_dir)) {
    return -1;
  }
  std::string list_folder(list_path);
  list_folder.resize(list_folder.rfind('/') == std::string::npos ? 0 : list_folder.rfind('/'));
  if (!list_folder.empty()) base::fs::make_folders_under(data_dir, list_folder.c_str());

  std::string final_path = list_path;
  std::string new_path = final_path + ".new";
  std::lock_guard<std::mutex> serial(*index.list_lock(final_path));

  std::vector<std::string> names;
  if (base::fs::list_folder_under(data_dir, raw_dir, &names, collect_name) < 0) return -1;

  base::UniqueFd raw_fd(base::fs::open_under(data_dir, raw_dir, O_PATH | O_DIRECTORY));
  if (!raw_fd.valid()) return -1;
  base::UniqueFd new_fd(base::fs::open_under(data_dir, new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!new_fd.valid()) return -1;
  // The list is written whole with one write_all: "name,seconds,bytes" a line.
  std::string text;
  int lines = 0;
  int measured = 0;
  for (const std::string& name : names) {
    std::string p = std::string(raw_dir) + "/" + name;
    uint64_t size = 0;
    int64_t mtime = 0;
    size_and_mtime(raw_fd.get(), name, &size, &mtime);
    int64_t duration = 0;
    if (has_playing_time(name.c_str())) {
      bool probed = false;
      duration = list_duration(index, media, user, access, album, name.c_str(), p.c_str(), size, mtime, &probed);
      if (probed) ++measured;
    }
    text += name + "," + std::to_string(shown_duration(duration)) + "," + std::to_string(size) + "\n";
    ++lines;
  }
  bool write_failed = base::fs::write_all(new_fd.get(), text.data(), text.size()) != 0;
  if (::close(new_fd.release()) != 0) write_failed = true;
  if (write_failed) {
    base::fs::unlink_under(data_dir, new_path.c_str());
    return -1;
  }
  if (base::fs::rename_under(data_dir, new_path.c_str(), final_path.c_str()) != 0) return -2;
  base::log::debug(lcFileList, "flist %s: %d entries, %d measured", base::log::Peer(final_path.c_str()).c_str(), lines,
                   measured);
  return lines;
}

int64_t mtime_ns(const struct stat& st) { return timespec_ns(st.st_mtim); }

}  // namespace tavri::store
