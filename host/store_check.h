#pragma once
// The scheduled check of the stored files, for both programs: a thread at
// idle I/O priority and nice 19 that reads every stored file again once its
// last check is older than the period (30 days by default, Config), compares
// it with its digest in the catalogue and reports what it finds. It waits
// while phones send or fetch files, so that they keep their speed, and it
// resumes where it stopped after a restart (each row remembers when it was
// last checked, and the round in progress is kept in the catalogue). "Check
// now" reads every file once more. It never changes, moves or deletes a
// stored file.
//
// Its problems (a file damaged: other bytes under the same size and
// modification time, or a size changed under the same time, or a file now
// empty: store::facts_change; a file removed outside the program) arrive as the problemFound
// signal on the user-interface thread, together with those the start-up
// reconciliation finds; at start it also tells the files the catalogue knows
// as damaged.

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "store/catalogue.h"
#include "store/catalogue_check.h"

namespace tavri::media {
class MediaTools;
}

namespace tavri::host {

// One problem of one stored file, as the window and the log show it.
struct FileProblem {
  enum Kind { kDamaged = 0, kRemoved = 1 };
  int kind = kDamaged;
  QString owner;
  QString access;  // "private" or "public"
  QString album;
  QString name;
  qint64 since_ms = 0;  // when it was first found (wall clock)
  // The data folder of the file when it is one the person kept at a root
  // change, not the album root's; empty for the album root's.
  QString kept_folder;
  // A damaged file whose good version the second copy holds: when DEST's
  // file was confirmed with the catalogue's digest (wall clock); 0 when it
  // holds none, and for a removed file.
  qint64 good_copy_ms = 0;
};

class StoreCheck : public QObject {
  Q_OBJECT
 public:
  // Made on the user-interface thread, where its signals belong; playing
  // times a file lacks are measured with `media`, which outlives it. Not
  // started.
  explicit StoreCheck(media::MediaTools& media);
  // stop().
  ~StoreCheck() override;

  struct Status {
    bool running = false;  // a round is reading files now
    bool waiting = false;  // the round waits while phones transfer files
    int files_done = 0;    // of the round under way
    int files_total = 0;
    bool has_last = false;  // `last` holds the newest ended check
    store::CheckRecord last;
    int64_t period_ms = 0;  // 0: the scheduled check is off
  };

  // Starts the thread over `catalogue`, `delay_ms` after now (the start-up
  // reconciliation goes first). Files last checked more than `period_ms`
  // ago are due; 0 turns the schedule off (Check now still works).
  // `busy` (may be null) answers whether phones are sending or fetching
  // files; the check waits while it does. Stops an earlier thread first.
  // Any thread.
  void start(std::shared_ptr<store::Catalogue> catalogue, int64_t period_ms, int64_t delay_ms,
             std::function<bool()> busy);
  // Ends the thread after the piece in hand; a round under way is kept in the
  // catalogue and resumed by the next start. Safe without a start. Any thread.
  void stop();
  Status status();

  // Tells the problems of a walk (the start-up reconciliation's removals,
  // the second copy's finds). A damaged file's good_copy_ms is read from
  // `catalogue`, or when that is null from the one the check runs over (none
  // before start: 0). Any thread.
  void report(const store::Problem& problem, store::Catalogue* catalogue = nullptr);

  // Takes up a new period (0: off) at once: the thread looks for due files
  // again now (the first look after a start waits no longer than one new
  // period). A later start() sets its own. Any thread.
  void set_period(int64_t period_ms);

  // The period of `days` days of `day_ms` milliseconds; 0 (off) for 0 or
  // fewer days.
  static int64_t period_of(int days, int64_t day_ms = kDayMs);
  static constexpr int64_t kDayMs = 24LL * 3600 * 1000;

 public slots:
  // Reads every stored file once more, now (after the round under way). Any
  // thread.
  void checkNow();

 signals:
  void problemFound(const tavri::host::FileProblem& problem);
  // status() changed: a round began, advanced (at most twice a second) or ended.
  void statusChanged();
  // A round ended: `complete` when every due file was read, false when it
  // stopped (it is resumed at the next start). Counts of the whole round.
  void roundEnded(int files, int damaged, int removed, bool complete);

 private:
  void loop();
  // One round: resumes the open one or begins one when files are due (or
  // `forced`). False when it was stopped before its end.
  bool round(bool forced);
  void tell_known_damage();

  media::MediaTools& media_;
  std::mutex lock_;  // guards every member below but the atomics
  std::condition_variable wake_;
  std::shared_ptr<store::Catalogue> catalogue_;
  std::function<bool()> busy_;
  int64_t period_ms_ = 0;
  int64_t not_before_ms_ = 0;  // monotonic: the delay after start
  bool forced_ = false;
  bool period_changed_ = false;  // wakes the wait for the next look
  Status status_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int64_t last_status_ms_ = 0;
};

}  // namespace tavri::host

Q_DECLARE_METATYPE(tavri::host::FileProblem)
