/*
 * Runs a whole-library restore on the calling thread while a helper thread turns signals into the
 * shared `stop` flag, which both the restore and the later thumbnail wait look at. The thumbnail
 * worker is started first, because the restore hands it paths as it goes. Afterwards the worker
 * and the helper are wound down, and only then are the files left out and the closing message
 * logged.
 */
#include "headless/restore_all_command.h"

#include <poll.h>
#include <unistd.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/log.h"
#include "headless/signal_pipe.h"
#include "host/config.h"
#include "host/library_restore.h"
#include "host/session.h"
#include "host/thumbnail_worker.h"

int run_restore_all(tavri::host::Session& session) {
  using namespace tavri;
  host::Config& config = session.config();
  const bool terminal = ::isatty(STDERR_FILENO) == 1;

  // SIGINT / SIGTERM end rclone; what is in place stays, the rest is named.
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread watch;
  if (install_signal_pipe() == 0) {
    // The 100 ms poll timeout lets the loop notice `done` without a signal. If the pipe could not
    // be set up, no watcher runs and `stop` stays false.
    watch = std::thread([&] {
      pollfd p{signal_pipe_fd(), POLLIN, 0};
      while (!done) {
        if (::poll(&p, 1, 100) > 0 && take_stop_request()) stop = true;
      }
    });
  }
  host::ThumbnailWorker& thumbnails = session.thumbnails();
  thumbnails.start();
  // Ten seconds back is more than the five-second spacing below, so the first progress report is
  // logged at once.
  auto last_line = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  host::LibraryRestoreRequest request{
      QString::fromStdString(config.copy_to()),
      QString::fromStdString(config.copy_bwlimit()),
      session.root(),
      config.library_id(),
      host::RestorePlace{session.index(), session.media(),
                         [&thumbnails](const std::string& path) { thumbnails.add(path.c_str()); }},
      [&](const host::LibraryRestoreProgress& p) {
        const QString text = host::library_restore_progress_text(p);
        if (terminal) {
          base::log::progress("\r%s\033[K", qUtf8Printable(text));
          return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_line < std::chrono::seconds(5)) return;
        last_line = now;
        base::log::info("%s", qUtf8Printable(text));
      },
      &stop};
  const host::LibraryRestoreResult r = host::restore_library(request);
  if (terminal) base::log::progress("\r\033[K");
  if (!r.library_id.empty()) {
    config.set_library_id(r.library_id);
    const std::string data = session.data_folder();
    base::log::info("restore: files in place in %s; making their thumbnails", data.c_str());
  }
  // Each wait is bounded so that a stop request can end the loop with thumbnails still pending.
  while (!thumbnails.wait_idle(1000) && !stop) {
  }
  thumbnails.stop();
  // Set only after the thumbnail wait, which still needs the watcher; join() would never return
  // without it.
  done = true;
  if (watch.joinable()) watch.join();
  for (const QStringList* list : {&r.differing, &r.missing, &r.failed, &r.kept}) {
    for (const QString& line : *list) base::log::warning("%s", qUtf8Printable(line));
  }
  if (r.outcome == host::LibraryRestoreResult::Outcome::kNoSecondCopy) {
    base::log::warning("tavri-server: %s", qUtf8Printable(r.message));
  } else {
    base::log::info("%s", qUtf8Printable(r.message));
  }
  return r.exit_status();
}
