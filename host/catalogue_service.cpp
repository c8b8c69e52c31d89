/*
 * Opens a library's catalogue, hands it to the server and keeps it in step with the disk, with
 * uploads and with ended backups. start() opens it and tidies its folders and history on the
 * calling thread, then leaves the slow walk of the folders to a thread, which goes on to start the
 * scheduled check and to write the daily copies. Uploads reach the catalogue through the digest
 * worker, backups through a direct call. lock_ guards the open catalogue and the worker; stop()
 * ends the threads that use the catalogue before it lets go of it, and start() runs it first.
 */
#include "host/catalogue_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QDateTime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/net.h"
#include "host/app_paths.h"
#include "host/backup_activity.h"
#include "host/store_check.h"
#include "protocol/server_context.h"
#include "store/album_index.h"
#include "store/catalogue.h"
#include "store/catalogue_check.h"
#include "store/catalogue_history.h"
#include "store/digest_jobs.h"

namespace tavri::host {

namespace {

constexpr int64_t kFirstCheckDelayMs = 60 * 1000;
constexpr int64_t kCopyEveryMs = 24LL * 3600 * 1000;

// The peer of a connected IPv4 socket as dotted text; empty when unknown.
std::string peer_address(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // The order of the tests matters: the family is read only once getpeername has filled `sa`. A
  // negative descriptor, a socket no longer connected and an IPv6 peer all give empty text.
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return {};
  char text[16] = {};
  if (base::net::format_ipv4(sa.sin_addr.s_addr, text, sizeof text) != 0) return {};
  return text;
}

std::string local_time(int64_t ms) { return QDateTime::fromMSecsSinceEpoch(ms).toString(Qt::ISODate).toStdString(); }

// The backups of earlier runs that never reached the history, into it.
void add_cut_short_backups(store::Catalogue& cat, int64_t before_ms) {
  std::vector<store::BackupRecord> added;
  // A failure here ends in a warning and nothing more, so that start() goes on with the catalogue
  // it has opened.
  if (store::end_unrecorded_backups(cat, before_ms, &added) != 0) {
    base::log::warning("catalogue: the backups cut short by an earlier stop could not be added to the history");
    return;
  }
  for (const store::BackupRecord& b : added) {
    base::log::info(
        "backup of %s cut short by a stop of the program: added to the history from its %d stored files"
        " (%d photos, %d videos, %lld bytes), %s to %s",
        base::log::Peer(b.user.c_str()).c_str(), b.files, b.photos, b.videos, static_cast<long long>(b.bytes),
        local_time(b.first_ms).c_str(), local_time(b.last_ms).c_str());
  }
}

}  // namespace

void log_opened(const store::Catalogue& cat) {
  using Opened = store::Catalogue::Opened;
  const char* path = cat.path().c_str();
  switch (cat.opened()) {
    case Opened::kExisting:
      break;
    case Opened::kCreated:
      base::log::info("catalogue %s is new: building it from the disk", path);
      break;
    case Opened::kRestoredFromCopy:
      // replaced() tells the two ways to this case apart: false means there was no file to set
      // aside, so the message names none. The break leaves the switch, and the carry-over report
      // below is then skipped by the same test.
      if (!cat.replaced()) {
        base::log::warning(
            "catalogue %s was missing: its last copy is put in its place and brought up to date from the disk "
            "(known damage stays damage)",
            path);
        break;
      }
      base::log::warning(
          "catalogue %s was unreadable: set aside as %s; its last copy is put in its place and brought up to date "
          "from the disk (known damage stays damage)",
          path, cat.set_aside_path().c_str());
      break;
    case Opened::kRebuilt:
      base::log::warning(
          "catalogue %s was unreadable and has no usable copy: set aside as %s, rebuilding it from the disk; the "
          "digests taken now are of the files as they are found, whole or not",
          path, cat.set_aside_path().c_str());
      break;
  }
  // Counts exist only where an unreadable file was replaced, whether by its copy or by a rebuild,
  // so this stands outside the switch and serves both.
  if (cat.replaced()) {
    const store::rescue::CarryOver& c = cat.carried();
    base::log::info("catalogue: carried over from the unreadable file: %d backups, %d checks, %d rows, %d damage marks",
                    c.backups, c.checks, c.rows, c.damage_marks);
  }
}

std::string catalogue_path(const std::string& library_id) {
  return app_data_path("catalogue-" + library_id + ".sqlite");
}

// made_ms_ is taken here and not in start(), so that it stays the same when start() is called
// again for another root: uploads this run has received meanwhile are then not mistaken for a
// backup of an earlier run.
CatalogueService::CatalogueService(StoreCheck& check, store::AlbumIndex& index, media::MediaTools& media,
                                   proto::ServerContext& server)
    : check_(check), index_(index), media_(media), server_(server), made_ms_(base::clock::wall_ms()) {}

CatalogueService::~CatalogueService() { stop(); }

int CatalogueService::start(const std::string& library_id, const std::string& root, const std::string& data_dir,
                            int64_t check_period_ms, std::function<bool()> busy) {
  // Has to come before lock_ is taken, since stop() locks it too and the mutex is not recursive.
  // It also joins the former thread: assigning a new std::thread to reconcile_ while the old one
  // is joinable would end the program. When the open below fails, no catalogue is left open and
  // the server has none.
  stop();
  const std::string path = catalogue_path(library_id);
  std::string why;
  std::shared_ptr<store::Catalogue> cat(store::Catalogue::open(path, data_dir, &why));
  if (!cat) {
    LOG_ERROR("catalogue %s cannot be opened: %s", path.c_str(), why.c_str());
    return -1;
  }
  log_opened(*cat);
  // A folder of the library that holds no row any more (its files moved,
  // or it never held any) is no part of it.
  for (const store::LibraryFolder& f : cat->folders()) {
    std::vector<store::CatalogueRow> rows;
    // The current folder stays even without rows, as a new library has none yet. A failed read
    // also leaves `rows` empty, hence the test of the result: a folder is forgotten only when the
    // read succeeded and found nothing.
    if (f.id != cat->current_folder() && cat->all_rows(&rows, f.id) == 0 && rows.empty()) cat->forget_folder(f.id);
  }
  add_cut_short_backups(*cat, made_ms_);
  if (cat->library_id() != library_id) cat->set_library_id(library_id);
  std::lock_guard<std::mutex> g(lock_);
  // stop() above left this true; without the reset the new thread's walk would be told to stop at
  // its start and neither the check nor the copies would begin.
  stop_ = false;
  catalogue_ = cat;
  opened_ = cat->opened();
  digests_.reset(new store::DigestWorker(cat, index_, media_));
  server_.set_catalogue(cat);
  // Before the listener opens: the first "ls" or "dur" already answers from
  // the index, not from a measure of every video (a read of the rows, far
  // quicker than the scan of the folders, which follows in the background).
  store::load_index_from_catalogue(index_, cat.get(), root);
  const int64_t period = check_period_ms;
  StoreCheck& check = check_;
  // The thread holds its own reference to the catalogue and never takes lock_. It must not: stop()
  // joins it while holding lock_, so a call to current() from here could deadlock.
  reconcile_ = std::thread([this, cat, period, busy, &check] {
    store::lower_priority_of_this_thread();
    const int64_t started = base::clock::mono_ms();
    store::WalkReport report;
    store::WalkOptions o;
    // Lets stop() cut a long walk short instead of waiting for the whole library to be read.
    o.stop = &stop_;
    o.on_problem = [&check, &cat](const store::Problem& p) { check.report(p, cat.get()); };
    if (store::walk_library(*cat, media_, store::WalkMode::kReconcile, &report, o) == 0) {
      base::log::info("catalogue reconciled: %d files, %d digests taken, %d removed outside the program, %lld ms",
                      report.files, report.digests, report.removed,
                      static_cast<long long>(base::clock::mono_ms() - started));
    }
    // The scheduled check begins after the reconciliation, a minute later
    // (or one period, when that is shorter), so that a start stays quick.
    if (!stop_) {
      // The delay is the smaller of the period and 60,000 ms: a period of 10,000 gives 10,000, one
      // of a day gives 60,000, and 0 (off) also gives 60,000, so that no zero delay is passed on.
      check.start(cat, period, std::min<int64_t>(period > 0 ? period : kFirstCheckDelayMs, kFirstCheckDelayMs), busy);
    }
    // A copy of the catalogue as reconciled, then one a day (the check
    // writes one after each round too).
    std::unique_lock<std::mutex> l(copy_lock_);
    while (!stop_) {
      // The copy is written with copy_lock_ free, so that stop() can set stop_ meanwhile. The
      // predicate of the wait sees it afterwards and the loop ends without sleeping.
      l.unlock();
      cat->write_copy();
      l.lock();
      copy_wake_.wait_for(l, std::chrono::milliseconds(kCopyEveryMs), [this] { return stop_.load(); });
    }
  });
  return 0;
}

int CatalogueService::forget_folder(const std::string& data_dir) {
  std::shared_ptr<store::Catalogue> cat = current();
  // Having no catalogue or not knowing the folder counts as success: there are no rows to remove.
  if (!cat) return 0;
  const int64_t id = cat->folder_id(data_dir);
  if (id == 0) return 0;
  if (cat->forget_folder(id) != 0) return -1;
  base::log::info("catalogue: the kept folder %s is forgotten", data_dir.c_str());
  return 0;
}

void CatalogueService::stop() {
  std::lock_guard<std::mutex> g(lock_);
  {
    std::lock_guard<std::mutex> c(copy_lock_);
    // Set under copy_lock_ although it is atomic: otherwise it could change between the thread's
    // test of the predicate and its sleep, the notification would be lost, and the join below
    // could wait up to a day.
    stop_ = true;
  }
  copy_wake_.notify_all();
  // Joined before check_.stop(), because this thread is what starts the check; in the other order
  // a check could begin after it had been stopped.
  if (reconcile_.joinable()) reconcile_.join();
  check_.stop();
  // The worker goes before the flush, so that it adds nothing to the catalogue after it.
  digests_.reset();
  server_.set_catalogue(nullptr);
  if (catalogue_) catalogue_->flush();
  catalogue_.reset();
}

// The caller gets a shared reference, so a stop() in the meantime does not destroy the catalogue
// under it.
std::shared_ptr<store::Catalogue> CatalogueService::current() {
  std::lock_guard<std::mutex> g(lock_);
  return catalogue_;
}

void CatalogueService::digest_upload(int conn, const char* user, const char* stored_path) {
  if (stored_path == nullptr) return;
  // Held to the end, unlike in the methods that use current(): digests_ has a single owner, and
  // stop() must not destroy it between the test and add().
  std::lock_guard<std::mutex> g(lock_);
  if (!catalogue_ || !digests_) return;
  store::DigestJob job;
  job.path = stored_path;
  if (!store::key_of_path(catalogue_->data_dir(), job.path, &job.key)) return;
  job.arrived_ms = base::clock::wall_ms();
  job.from_user = user != nullptr ? user : "";
  // Read now, while the connection is at hand; the job carries the text and not the socket, which
  // may be closed or reused by the time the digest is taken.
  job.from_address = peer_address(conn);
  digests_->add(std::move(job));
}

void CatalogueService::record_backup(const BackupSummary& summary) {
  std::shared_ptr<store::Catalogue> cat = current();
  if (!cat) return;
  store::BackupRecord b;
  b.user = summary.user.toStdString();
  // An invalid time is kept as 0, which last_backups() turns back into an invalid QDateTime by
  // setting the time only when it is above 0.
  b.first_ms = summary.first.isValid() ? summary.first.toMSecsSinceEpoch() : 0;
  b.last_ms = summary.last.isValid() ? summary.last.toMSecsSinceEpoch() : 0;
  b.files = summary.files;
  b.photos = summary.photos;
  b.videos = summary.videos;
  b.failed = summary.failed;
  b.bytes = summary.bytes;
  cat->add_backup(b);
}

int CatalogueService::last_backups(std::vector<BackupSummary>* out) {
  // Cleared before anything can fail, so that a caller who gets -1 finds an empty list and not the
  // former one.
  out->clear();
  std::shared_ptr<store::Catalogue> cat = current();
  if (!cat) return -1;
  std::vector<store::BackupRecord> records;
  if (cat->recent_backups(1, &records) != 0) return -1;
  for (const store::BackupRecord& b : records) {
    BackupSummary s;
    s.user = QString::fromStdString(b.user);
    s.files = b.files;
    s.photos = b.photos;
    s.videos = b.videos;
    s.failed = b.failed;
    s.bytes = b.bytes;
    if (b.first_ms > 0) s.first = QDateTime::fromMSecsSinceEpoch(b.first_ms);
    if (b.last_ms > 0) s.last = QDateTime::fromMSecsSinceEpoch(b.last_ms);
    out->push_back(s);
  }
  return 0;
}

}  // namespace tavri::host
