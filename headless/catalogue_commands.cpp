/*
 * Runs a whole check of the stored files in the foreground and prints the backup history, both
 * from a catalogue opened by one shared helper. The check walks the library, prints a line per
 * problem, then adds a record of the run to the catalogue, flushes it and has the catalogue's copy
 * written. The history prints the records in the order it gets them, with a heading where the user
 * changes. Status 2 stands for a run that could not be completed.
 */
#include "headless/catalogue_commands.h"

#include <unistd.h>

#include <QDateTime>
#include <QString>

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "host/backup_activity.h"
#include "host/catalogue_service.h"
#include "host/second_copy_run.h"
#include "media/media_tools.h"
#include "store/catalogue.h"
#include "store/catalogue_check.h"
#include "store/digest_jobs.h"

namespace {

std::string local_time(int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toString("yyyy-MM-dd HH:mm").toStdString();
}

// Logs the reason itself when it returns null, so a caller just turns null into its exit status.
std::unique_ptr<tavri::store::Catalogue> open_catalogue(const std::string& path, const std::string& data_dir) {
  std::string why;
  std::unique_ptr<tavri::store::Catalogue> cat = tavri::store::Catalogue::open(path, data_dir, &why);
  if (!cat) {
    tavri::base::log::warning("tavri-server: cannot open the catalogue %s: %s", path.c_str(), why.c_str());
  } else {
    tavri::host::log_opened(*cat);
  }
  return cat;
}

}  // namespace

int run_check(tavri::media::MediaTools& media, const std::string& root, const std::string& data_dir,
              const std::string& catalogue) {
  using namespace tavri;
  if (!base::fs::is_folder(data_dir.c_str())) {
    base::log::warning("tavri-server: cannot check: there is no library under %s (no data folder %s)", root.c_str(),
                       data_dir.c_str());
    return 2;
  }
  std::unique_ptr<store::Catalogue> cat = open_catalogue(catalogue, data_dir);
  if (!cat) return 2;
  store::lower_priority_of_this_thread();

  const bool tty = ::isatty(STDERR_FILENO) == 1;
  auto progress = [tty](const store::WalkProgress& p) {
    if (!tty) return;
    // The carriage return rewrites one terminal line, and the blanks at the end cover what is left
    // of a slightly longer text before it.
    base::log::progress("\rchecking: %d of %d files, %s of %s   ", p.files_done, p.files_total,
                        qUtf8Printable(host::format_size(p.bytes_done)),
                        qUtf8Printable(host::format_size(p.bytes_total)));
  };
  base::log::info("checking every stored file under %s", data_dir.c_str());
  store::CheckRecord record;
  record.started_ms = base::clock::wall_ms();
  store::WalkReport report;
  const int rc = store::walk_library(*cat, media, store::WalkMode::kVerify, &report, progress);
  if (tty) base::log::progress("\n");
  // Damaged files do not make rc nonzero; they arrive in report.problems. Leaving here also keeps
  // a walk that failed out of the catalogue's check records.
  if (rc != 0) {
    base::log::warning("tavri-server: the check could not read the store or the catalogue");
    return 2;
  }
  for (const store::Problem& p : report.problems) {
    // With the kept folder "old", the key ann/private/trip/a.jpg is printed as
    // old/ann/private/trip/a.jpg; without one the path starts at ann.
    const std::string where = (p.kept_folder.empty() ? std::string() : p.kept_folder + "/") + p.key.owner + "/" +
                              p.key.access + "/" + p.key.album + "/" + p.key.name;
    if (p.kind == store::Problem::Kind::kDamaged) {
      const QString good = host::good_version_note(*cat, p.key);
      base::log::out("damaged: %s: damaged since %s, %s\n", where.c_str(), local_time(p.since_ms).c_str(),
                     good.isEmpty() ? "the phone may still have it" : qUtf8Printable(good));
    } else {
      base::log::out("removed: %s: removed outside the program (found missing %s)\n", where.c_str(),
                     local_time(p.since_ms).c_str());
    }
  }
  record.ended_ms = base::clock::wall_ms();
  record.files = report.files;
  record.damaged = report.damaged;
  record.removed = report.removed;
  cat->add_check(record);
  // A failed flush gives 2 whatever the walk found, and leaves the catalogue's copy unwritten.
  if (cat->flush() != 0) return 2;
  cat->write_copy();
  base::log::out("check: %d files, %d damaged, %d removed\n", report.files, report.damaged, report.removed);
  return report.damaged > 0 || report.removed > 0 ? 1 : 0;
}

int print_history(const std::string& catalogue, const std::string& data_dir, int per_user) {
  using namespace tavri;
  // A library without a catalogue (nor its copy) has no history; reading
  // it makes nothing.
  if (!store::catalogue_file_there(catalogue)) {
    base::log::out("no backups yet\n");
    return 0;
  }
  std::unique_ptr<store::Catalogue> cat = open_catalogue(catalogue, data_dir);
  if (!cat) return 2;
  std::vector<store::BackupRecord> backups;
  if (cat->recent_backups(per_user, &backups) != 0) {
    base::log::warning("tavri-server: cannot read the backup history");
    return 2;
  }
  if (backups.empty()) base::log::out("no backups yet\n");
  std::string user;
  bool first = true;
  for (const store::BackupRecord& b : backups) {
    // `first` is needed because a first record with an empty user would equal the initial `user`
    // and get no heading. One heading per user relies on the records of a user standing next to
    // each other.
    if (first || b.user != user) {
      base::log::out("%suser %s\n", first ? "" : "\n", b.user.c_str());
      user = b.user;
      first = false;
    }
    base::log::out("  %s  %d files (%d photos, %d videos)  %lld bytes (%s)  %d failures\n",
                   local_time(b.last_ms).c_str(), b.files, b.photos, b.videos, static_cast<long long>(b.bytes),
                   qUtf8Printable(host::format_size(b.bytes)), b.failed);
  }
  return 0;
}
