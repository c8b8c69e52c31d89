#include "store/catalogue_check.h"

#include <sys/stat.h>

#include <cerrno>

#include <map>
#include <set>
#include <tuple>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "store/album_layout.h"
#include "store/digest_jobs.h"

namespace tavri::store {

namespace {

using KeyTuple = std::tuple<std::string, std::string, std::string, std::string>;
KeyTuple tuple_of(const FileKey& k) { return {k.owner, k.access, k.album, k.name}; }

struct DiskFile {
  FileKey key;
  std::string path;
  FileFacts facts;
};

struct Collect {
  std::vector<std::string> names;
};

void collect_name(void* user_data, const char*, const char* name, int name_len) {
  static_cast<Collect*>(user_data)->names.emplace_back(name, static_cast<size_t>(name_len));
}

// True when `path` is not there at all (as opposed to there but unreadable).
bool is_missing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

using AlbumTuple = std::tuple<std::string, std::string, std::string>;

// Every regular file in the raw folders under `data_dir`, each folder read
// beneath it: a linked owner, album or raw folder, and a link in raw/, are
// not in the store. The albums whose folders are there but could not be read
// (a link among them) go to `unreadable`. -1 when the data folder itself
// cannot be opened.
int list_store(const std::string& data_dir, std::vector<DiskFile>* files, std::set<AlbumTuple>* unreadable) {
  const char* top = data_dir.c_str();
  std::vector<std::string> owners;
  if (base::fs::list_subfolders_under(top, top, owners, true) != 0) return -1;
  for (const std::string& owner : owners) {
    for (const char* access : {"private", "public"}) {
      const std::string access_dir = data_dir + "/" + owner + "/" + access;
      std::vector<std::string> albums;
      if (base::fs::list_subfolders_under(top, access_dir.c_str(), albums, true) != 0 && !is_missing(access_dir)) {
        unreadable->insert({owner, access, std::string()});
      }
      for (const std::string& album : albums) {
        const std::string raw = access_dir + "/" + album + "/raw";
        Collect c;
        if (base::fs::list_folder_under(top, raw.c_str(), &c, collect_name) < 0) {
          if (!is_missing(raw)) unreadable->insert({owner, access, album});
          continue;
        }
        for (const std::string& name : c.names) {
          DiskFile f;
          f.key = {owner, access, album, name};
          f.path = raw + "/" + name;
          struct stat st;
          if (base::fs::stat_under(top, f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
          f.facts = facts_of(st);
          files->push_back(std::move(f));
        }
      }
    }
  }
  return 0;
}

// A new or edited file's playing time: the row's while the file kept its size
// and modification time, else measured.
int64_t duration_for(media::MediaTools& media, const DiskFile& f, const CatalogueRow* row) {
  KnownDuration known;
  if (row != nullptr) known = KnownDuration{row->facts.size, row->facts.mtime_ns, row->duration};
  return playing_time(media, f.path.c_str(), f.facts.size, f.facts.mtime_ns, &known);
}

}  // namespace

int walk_store(Catalogue& catalogue, media::MediaTools& media, WalkMode mode, WalkReport* report,
               const std::function<void(const WalkProgress&)>& progress, const std::atomic<bool>* stop) {
  WalkOptions o;
  o.progress = progress;
  o.stop = stop;
  return walk_store(catalogue, media, mode, report, o);
}

int walk_store(Catalogue& catalogue, media::MediaTools& media, WalkMode mode, WalkReport* report,
               const WalkOptions& options) {
  const std::atomic<bool>* stop = options.stop;
  const auto& progress = options.progress;
  const int64_t folder = options.folder != 0 ? options.folder : catalogue.current_folder();
  const std::string data_dir = catalogue.data_dir_of(folder);
  std::vector<DiskFile> files;
  std::set<AlbumTuple> unreadable;
  if (data_dir.empty() || list_store(data_dir, &files, &unreadable) != 0) return -1;
  for (DiskFile& f : files) f.key.folder = folder;
  std::vector<CatalogueRow> rows;
  if (catalogue.all_rows(&rows, folder) != 0) return -1;
  std::map<KeyTuple, const CatalogueRow*> by_key;
  for (const CatalogueRow& r : rows) by_key[tuple_of(r.key)] = &r;

  WalkProgress p;
  p.files_total = static_cast<int>(files.size());
  for (const DiskFile& f : files) p.bytes_total += f.facts.size;
  report->files = p.files_total;

  const std::string kept = folder != catalogue.current_folder() ? data_dir : std::string();
  auto found = [&](Problem problem) {
    problem.kept_folder = kept;
    report->problems.push_back(problem);
    if (options.on_problem) options.on_problem(problem);
  };

  std::set<KeyTuple> on_disk;
  int64_t last_report_ms = base::clock::mono_ms();
  auto on_bytes = [&](int64_t n) {
    p.bytes_done += n;
    const int64_t now = base::clock::mono_ms();
    if (progress && now - last_report_ms >= 500) {
      last_report_ms = now;
      progress(p);
    }
    if (options.pace) options.pace();
  };

  for (const DiskFile& f : files) {
    if (stop != nullptr && stop->load()) {
      catalogue.flush();
      return -1;
    }
    on_disk.insert(tuple_of(f.key));
    auto it = by_key.find(tuple_of(f.key));
    const CatalogueRow* row = it != by_key.end() ? it->second : nullptr;
    const FactsChange change = row != nullptr ? facts_change(row->facts, f.facts) : FactsChange::kEdited;
    const bool unchanged = change == FactsChange::kSame && row->facts.inode == f.facts.inode && row->removed_ms == 0;
    // Damage the facts show and the row knows already: read again only when due.
    const bool known_damage = change == FactsChange::kDamaged && row->damaged_ms != 0 && row->removed_ms == 0;
    const bool not_due = mode == WalkMode::kVerify && options.due_before_ms > 0 && (unchanged || known_damage) &&
                         row->checked_ms >= options.due_before_ms;

    if ((mode == WalkMode::kReconcile && (unchanged || known_damage)) || not_due) {
      ++p.files_done;
      p.bytes_done += f.facts.size;
      continue;
    }
    // The row keeps the digest of the good bytes; the check tells it (the
    // reconciliation only marks it: the check tells every known damage when
    // it starts, right after).
    auto damaged = [&] {
      const int64_t now = base::clock::wall_ms();
      catalogue.mark_damaged(f.key, now);
      ++report->damaged;
      if (mode == WalkMode::kVerify) {
        found({Problem::Kind::kDamaged, f.key, row->damaged_ms != 0 ? row->damaged_ms : now, {}});
      }
    };
    if (change == FactsChange::kDamaged) {
      damaged();
      p.bytes_done += f.facts.size;
      ++p.files_done;
      if (progress) progress(p);
      continue;
    }
    if (options.pace) options.pace();
    FileFacts facts;
    std::string md5;
    const int64_t before = p.bytes_done;
    if (digest_stored_file(f.path, &facts, &md5, on_bytes, stop) != 0) {
      // Gone or changed while it was read: the next walk sees it as it is then.
      p.bytes_done = before + f.facts.size;
      ++p.files_done;
      continue;
    }
    ++report->digests;
    const int64_t now = base::clock::wall_ms();
    const FactsChange read_change = row != nullptr ? facts_change(row->facts, facts) : FactsChange::kEdited;
    if (read_change == FactsChange::kEdited) {
      catalogue.record_digest(f.key, facts, md5, duration_for(media, f, row), now);
    } else if (read_change == FactsChange::kDamaged) {
      damaged();
    } else if (md5 == row->md5) {
      if (unchanged && row->damaged_ms == 0) {
        catalogue.mark_checked(f.key, now);
      } else {
        // A new inode with the same bytes (a restore that kept the times), a
        // file back in place, or damage that was mended from a copy.
        catalogue.record_digest(f.key, facts, md5, kUnknownDuration, now);
      }
    } else if (mode == WalkMode::kVerify) {
      damaged();
    }
    ++p.files_done;
    if (progress) progress(p);
  }

  const int64_t now = base::clock::wall_ms();
  for (const CatalogueRow& r : rows) {
    if (r.removed_ms != 0 || on_disk.count(tuple_of(r.key)) != 0) continue;
    if (unreadable.count({r.key.owner, r.key.access, r.key.album}) != 0 ||
        unreadable.count({r.key.owner, r.key.access, std::string()}) != 0) {
      continue;
    }
    // Looked at once more: a file stored since the folder was listed is no removal.
    if (!is_missing(path_of_key(data_dir, r.key))) continue;
    catalogue.mark_removed(r.key, now);
    ++report->removed;
    found({Problem::Kind::kRemoved, r.key, now, {}});
  }
  return catalogue.flush();
}

int walk_library(Catalogue& catalogue, media::MediaTools& media, WalkMode mode, WalkReport* report,
                 const WalkOptions& options) {
  std::vector<int64_t> order{catalogue.current_folder()};
  for (const LibraryFolder& f : catalogue.folders()) {
    if (f.id != order.front()) order.push_back(f.id);
  }
  int rc = 0;
  WalkProgress before;
  for (int64_t folder : order) {
    if (folder != order.front() && !base::fs::is_folder(catalogue.data_dir_of(folder).c_str())) {
      base::log::info("catalogue: the kept folder %s is not there; its files are not checked now",
                      catalogue.data_dir_of(folder).c_str());
      continue;
    }
    WalkOptions o = options;
    o.folder = folder;
    if (options.progress) {
      o.progress = [&](const WalkProgress& p) {
        WalkProgress all = p;
        all.files_done += before.files_done;
        all.files_total += before.files_total;
        all.bytes_done += before.bytes_done;
        all.bytes_total += before.bytes_total;
        options.progress(all);
      };
    }
    WalkReport one;
    if (walk_store(catalogue, media, mode, &one, o) != 0) rc = -1;
    report->files += one.files;
    report->digests += one.digests;
    report->damaged += one.damaged;
    report->removed += one.removed;
    for (Problem& p : one.problems) report->problems.push_back(std::move(p));
    before.files_done += one.files;
    before.files_total += one.files;
    if (options.stop != nullptr && options.stop->load()) return -1;
  }
  return rc;
}

int walk_library(Catalogue& catalogue, media::MediaTools& media, WalkMode mode, WalkReport* report,
                 const std::function<void(const WalkProgress&)>& progress, const std::atomic<bool>* stop) {
  WalkOptions o;
  o.progress = progress;
  o.stop = stop;
  return walk_library(catalogue, media, mode, report, o);
}

}  // namespace tavri::store
