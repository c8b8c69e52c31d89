/*
 * Runs the periodic verification of stored files on one background thread. Starting it hands over
 * the catalogue and launches the loop, which first tells of damage already recorded, then looks at
 * intervals for due files and has the library walk verify them. A round left open in the catalogue
 * is resumed before a new one begins. The catalogue pointer, period, flags and status are shared
 * under one mutex, which is released while a round runs and before signals are emitted.
 */
#include "host/store_check.h"

#include <QMetaType>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "host/second_copy_run.h"
#include "store/digest_jobs.h"

namespace tavri::host {

namespace {

constexpr int64_t kHourMs = 3600LL * 1000;
// While phones transfer files the check looks again this often.
constexpr int kBusyWaitMs = 200;
constexpr int64_t kStatusEveryMs = 500;

QString text_of(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

FileProblem problem_of(const store::Problem& p, store::Catalogue* catalogue) {
  FileProblem out;
  out.kind = p.kind == store::Problem::Kind::kDamaged ? FileProblem::kDamaged : FileProblem::kRemoved;
  out.owner = text_of(p.key.owner);
  out.access = text_of(p.key.access);
  out.album = text_of(p.key.album);
  out.name = text_of(p.key.name);
  out.since_ms = p.since_ms;
  out.kept_folder = text_of(p.kept_folder);
  if (catalogue != nullptr && out.kind == FileProblem::kDamaged) out.good_copy_ms = good_copy_ms(*catalogue, p.key);
  return out;
}

// How often the thread looks for due files: a thirtieth of the period,
// between 50 ms (the tests' short periods) and an hour.
int64_t look_every_ms(int64_t period_ms) {
  // With no period the loop still looks hourly, so an open round is resumed. A period of 3000 ms
  // gives 100 ms, 900 ms gives 30 raised to 50, and 30 days gives a day cut to an hour.
  if (period_ms <= 0) return kHourMs;
  return std::clamp<int64_t>(period_ms / 30, 50, kHourMs);
}

}  // namespace

StoreCheck::StoreCheck(media::MediaTools& media) : media_(media) {
  // Problems are emitted from the check's thread, and a queued connection can carry only a
  // registered type.
  qRegisterMetaType<tavri::host::FileProblem>("tavri::host::FileProblem");
}

StoreCheck::~StoreCheck() { stop(); }

// Zero or negative days give 0, which switches scheduled rounds off; 30 days of 1000 ms give
// 30000.
int64_t StoreCheck::period_of(int days, int64_t day_ms) { return days > 0 ? days * day_ms : 0; }

void StoreCheck::set_period(int64_t period_ms) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (period_ms_ == period_ms) return;
    period_ms_ = period_ms;
    status_.period_ms = period_ms;
    // The loop's wait tests this flag, so without it a notification alone would leave the loop
    // asleep for the old interval.
    period_changed_ = true;
    // The first look after a start waits a minute, or one period when that
    // is shorter: so does it for the new period.
    if (period_ms > 0) not_before_ms_ = std::min(not_before_ms_, base::clock::mono_ms() + period_ms);
  }
  wake_.notify_all();
  emit statusChanged();
}

void StoreCheck::start(std::shared_ptr<store::Catalogue> catalogue, int64_t period_ms, int64_t delay_ms,
                       std::function<bool()> busy) {
  // The old thread must be joined first: assigning to a std::thread that is still joinable ends
  // the program.
  stop();
  {
    std::lock_guard<std::mutex> g(lock_);
    catalogue_ = std::move(catalogue);
    busy_ = std::move(busy);
    period_ms_ = period_ms;
    not_before_ms_ = base::clock::mono_ms() + std::max<int64_t>(0, delay_ms);
    status_ = Status();
    status_.period_ms = period_ms;
    if (catalogue_) status_.has_last = catalogue_->last_check(&status_.last);
    stop_ = false;
    if (catalogue_) thread_ = std::thread([this] { loop(); });
  }
  emit statusChanged();
}

void StoreCheck::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
    // Moved out under the lock but joined without it, because the loop needs the lock to see the
    // stop and return. A second call finds nothing to join.
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> g(lock_);
  catalogue_.reset();
  status_.running = false;
  status_.waiting = false;
}

void StoreCheck::checkNow() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // A walk under way is not interrupted; the loop takes the request up once that round returns.
    forced_ = true;
    not_before_ms_ = 0;
  }
  wake_.notify_all();
}

StoreCheck::Status StoreCheck::status() {
  std::lock_guard<std::mutex> g(lock_);
  return status_;
}

void StoreCheck::report(const store::Problem& problem, store::Catalogue* catalogue) {
  std::shared_ptr<store::Catalogue> own;
  if (catalogue == nullptr) {
    std::lock_guard<std::mutex> g(lock_);
    // The shared pointer keeps the catalogue alive while the problem is built from it, even if a
    // stop drops the member meanwhile.
    own = catalogue_;
    catalogue = own.get();
  }
  emit problemFound(problem_of(problem, catalogue));
}

void StoreCheck::tell_known_damage() {
  std::shared_ptr<store::Catalogue> cat;
  {
    std::lock_guard<std::mutex> g(lock_);
    cat = catalogue_;
  }
  std::vector<store::CatalogueRow> rows;
  if (!cat || cat->damaged_rows(&rows, store::kEveryFolder) != 0) return;
  for (const store::CatalogueRow& r : rows) {
    // The folder is named only for rows outside the current one; for the current folder it stays
    // empty.
    const std::string kept = r.key.folder != cat->current_folder() ? cat->data_dir_of(r.key.folder) : std::string();
    report({store::Problem::Kind::kDamaged, r.key, r.damaged_ms, kept}, cat.get());
  }
}

void StoreCheck::loop() {
  store::lower_priority_of_this_thread();
  tell_known_damage();
  std::unique_lock<std::mutex> lock(lock_);
  // The first look is right after the delay, then one every look_every_ms.
  bool first = true;
  while (!stop_) {
    const int64_t now = base::clock::mono_ms();
    if (now < not_before_ms_ && !forced_) {
      wake_.wait_for(lock, std::chrono::milliseconds(not_before_ms_ - now));
      continue;
    }
    if (!first && !forced_) {
      const int64_t every = look_every_ms(period_ms_);
      wake_.wait_for(lock, std::chrono::milliseconds(every),
                     [this] { return stop_.load() || forced_ || period_changed_; });
      if (stop_) break;
      period_changed_ = false;
    }
    first = false;
    const bool forced = forced_;
    forced_ = false;
    // The round and its callbacks take this mutex themselves, and it is not recursive.
    lock.unlock();
    round(forced);
    lock.lock();
  }
}

// False only when the walk returned an error or was cut short; having nothing to do counts as
// true.
bool StoreCheck::round(bool forced) {
  std::shared_ptr<store::Catalogue> cat;
  int64_t period = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    cat = catalogue_;
    period = period_ms_;
  }
  if (!cat) return true;
  const int64_t now = base::clock::wall_ms();
  store::CheckRecord rec;
  bool open = cat->open_check(&rec);
  if (open && forced) {
    // Check now reads every file: the round under way ends here.
    rec.ended_ms = now;
    cat->update_check(rec);
    open = false;
  }
  if (!open) {
    rec = store::CheckRecord();
    if (forced) {
      rec.due_before_ms = now;
    } else {
      if (period <= 0) return true;
      // With a period of 30 days, a round begun on day 100 has day 70 as its limit. A resumed
      // round keeps the limit it was begun with.
      rec.due_before_ms = now - period;
      if (cat->count_due(rec.due_before_ms) <= 0) return true;
    }
    rec.started_ms = now;
    rec.id = cat->begin_check(rec);
    if (rec.id == 0) return true;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    status_.running = true;
    status_.files_done = 0;
    status_.files_total = 0;
  }
  emit statusChanged();

  store::WalkOptions o;
  o.stop = &stop_;
  o.due_before_ms = rec.due_before_ms;
  o.on_problem = [this, &cat](const store::Problem& p) { report(p, cat.get()); };
  o.progress = [this](const store::WalkProgress& p) {
    const int64_t t = base::clock::mono_ms();
    {
      std::lock_guard<std::mutex> g(lock_);
      status_.files_done = p.files_done;
      status_.files_total = p.files_total;
      // The counts are stored on each call, but the signal goes out at most once per interval.
      if (t - last_status_ms_ < kStatusEveryMs) return;
      last_status_ms_ = t;
    }
    emit statusChanged();
  };
  o.pace = [this] {
    std::function<bool()> busy;
    {
      std::lock_guard<std::mutex> g(lock_);
      // Copied so that the callback is called without the lock held.
      busy = busy_;
    }
    if (!busy) return;
    bool waited = false;
    while (!stop_ && busy()) {
      if (!waited) {
        std::lock_guard<std::mutex> g(lock_);
        status_.waiting = true;
      }
      waited = true;
      std::unique_lock<std::mutex> l(lock_);
      wake_.wait_for(l, std::chrono::milliseconds(kBusyWaitMs), [this] { return stop_.load(); });
    }
    if (waited) {
      std::lock_guard<std::mutex> g(lock_);
      status_.waiting = false;
    }
  };
  store::WalkReport report;
  const int rc = store::walk_library(*cat, media_, store::WalkMode::kVerify, &report, o);
  // Added to what the record already holds: a round stopped after 400 files and resumed for 600
  // more ends with 1000.
  rec.files += report.digests;
  rec.damaged += report.damaged;
  rec.removed += report.removed;
  // After a failed or stopped walk the end time stays unset, so a later round can resume the
  // record.
  if (rc == 0) rec.ended_ms = base::clock::wall_ms();
  cat->update_check(rec);
  // The copy is written only after a complete walk whose results were flushed.
  if (cat->flush() == 0 && rc == 0) cat->write_copy();
  {
    std::lock_guard<std::mutex> g(lock_);
    status_.running = false;
    status_.waiting = false;
    if (rc == 0) {
      status_.last = rec;
      status_.has_last = true;
    }
  }
  emit statusChanged();
  emit roundEnded(rec.files, rec.damaged, rec.removed, rc == 0);
  return rc == 0;
}

}  // namespace tavri::host
