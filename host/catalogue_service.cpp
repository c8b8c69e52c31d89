#include "host/catalogue_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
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
#include "store/digest_jobs.h"

namespace tavri::host {

namespace {

constexpr int64_t kFirstCheckDelayMs = 60 * 1000;

// The peer of a connected IPv4 socket as dotted text; empty when unknown.
std::string peer_address(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return {};
  char text[16] = {};
  if (base::net::format_ipv4(sa.sin_addr.s_addr, text, sizeof text) != 0) return {};
  return text;
}

}  // namespace

std::string catalogue_path(const std::string& library_id) {
  return app_data_path("catalogue-" + library_id + ".sqlite");
}

CatalogueService::CatalogueService(StoreCheck& check, store::AlbumIndex& index, media::MediaTools& media,
                                   proto::ServerContext& server)
    : check_(check), index_(index), media_(media), server_(server) {}

CatalogueService::~CatalogueService() { stop(); }

int CatalogueService::start(const std::string& library_id, const std::string& root, const std::string& data_dir,
                            int64_t check_period_ms, std::function<bool()> busy) {
  stop();
  const std::string path = catalogue_path(library_id);
  std::string why;
  std::shared_ptr<store::Catalogue> cat(store::Catalogue::open(path, data_dir, &why));
  if (!cat) {
    LOG_ERROR("catalogue %s cannot be opened: %s", path.c_str(), why.c_str());
    return -1;
  }
  if (cat->opened() == store::Catalogue::Opened::kReplaced) {
    base::log::warning("catalogue %s was unreadable: set aside as %s, rebuilding it from the disk", path.c_str(),
                       cat->set_aside_path().c_str());
  } else if (cat->opened() == store::Catalogue::Opened::kCreated) {
    base::log::info("catalogue %s is new: building it from the disk", path.c_str());
  }
  if (cat->library_id() != library_id) cat->set_library_id(library_id);
  std::lock_guard<std::mutex> g(lock_);
  stop_ = false;
  catalogue_ = cat;
  digests_.reset(new store::DigestWorker(cat, index_, media_));
  server_.set_catalogue(cat);
  // Before the listener opens: the first "ls" or "dur" already answers from
  // the index, not from a measure of every video (a read of the rows, far
  // quicker than the scan of the folders, which follows in the background).
  store::load_index_from_catalogue(index_, cat.get(), root);
  const int64_t period = check_period_ms;
  StoreCheck& check = check_;
  reconcile_ = std::thread([this, cat, period, busy, &check] {
    store::lower_priority_of_this_thread();
    const int64_t started = base::clock::mono_ms();
    store::WalkReport report;
    store::WalkOptions o;
    o.stop = &stop_;
    o.on_problem = [&check](const store::Problem& p) { check.report(p); };
    if (store::walk_store(*cat, media_, store::WalkMode::kReconcile, &report, o) == 0) {
      base::log::info("catalogue reconciled: %d files, %d digests taken, %d removed outside the program, %lld ms",
                      report.files, report.digests, report.removed,
                      static_cast<long long>(base::clock::mono_ms() - started));
    }
    // The scheduled check begins after the reconciliation, a minute later
    // (or one period, when that is shorter), so that a start stays quick.
    if (!stop_) {
      check.start(cat, period, std::min<int64_t>(period > 0 ? period : kFirstCheckDelayMs, kFirstCheckDelayMs), busy);
    }
  });
  return 0;
}

void CatalogueService::stop() {
  std::lock_guard<std::mutex> g(lock_);
  stop_ = true;
  if (reconcile_.joinable()) reconcile_.join();
  check_.stop();
  digests_.reset();
  server_.set_catalogue(nullptr);
  if (catalogue_) catalogue_->flush();
  catalogue_.reset();
}

std::shared_ptr<store::Catalogue> CatalogueService::current() {
  std::lock_guard<std::mutex> g(lock_);
  return catalogue_;
}

void CatalogueService::digest_upload(int conn, const char* user, const char* stored_path) {
  if (stored_path == nullptr) return;
  std::lock_guard<std::mutex> g(lock_);
  if (!catalogue_ || !digests_) return;
  store::DigestJob job;
  job.path = stored_path;
  if (!store::key_of_path(catalogue_->data_dir(), job.path, &job.key)) return;
  job.arrived_ms = base::clock::wall_ms();
  job.from_user = user != nullptr ? user : "";
  job.from_address = peer_address(conn);
  digests_->add(std::move(job));
}

void CatalogueService::record_backup(const BackupSummary& summary) {
  std::shared_ptr<store::Catalogue> cat = current();
  if (!cat) return;
  store::BackupRecord b;
  b.user = summary.user.toStdString();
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
