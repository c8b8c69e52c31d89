/*
 * Restores one named file after a chain of checks: the target must parse, a second copy must be
 * configured, and the library and its catalogue must be there and open. Each failed check logs its
 * reason and returns 2 before the signal pipe or the watcher thread exists, so those returns have
 * nothing to clean up. The fetch then runs on the calling thread, with `stop` set from the watcher
 * when a signal arrives, and its outcome becomes the exit status.
 */
#include "headless/restore_command.h"

#include <poll.h>

#include <QString>

#include <atomic>
#include <memory>
#include <thread>

#include "base/log.h"
#include "headless/signal_pipe.h"
#include "host/config.h"
#include "host/library_identity.h"
#include "host/second_copy_restore.h"
#include "host/session.h"
#include "store/catalogue.h"

int run_restore(tavri::host::Session& session, const QString& target) {
  using namespace tavri;
  host::Config& config = session.config();
  const std::string root = session.root();
  const std::string data_dir = session.data_folder();
  store::FileKey key;
  if (!host::parse_restore_target(target, &key)) {
    base::log::warning("tavri-server: --restore takes USER/ACCESS/ALBUM/NAME (ACCESS private or public), not %s",
                       qUtf8Printable(target));
    return 2;
  }
  const QString dest = QString::fromStdString(config.copy_to());
  if (dest.isEmpty()) {
    base::log::warning("tavri-server: no second copy is set (tavri-server --copy-to DEST)");
    return 2;
  }
  const host::LibraryLookup library = session.library_for_command();
  if (library.state == host::LibraryLookup::State::kMissing) {
    base::log::warning("%s", host::missing_library_text(root).c_str());
    return 2;
  }
  const std::string& path = library.catalogue;
  if (!store::catalogue_file_there(path)) {
    base::log::warning("tavri-server: the library has no catalogue yet: no file's digest is known to restore %s by",
                       qUtf8Printable(target));
    return 2;
  }
  std::string why;
  std::unique_ptr<store::Catalogue> cat = store::Catalogue::open(path, data_dir, &why);
  if (!cat) {
    base::log::warning("tavri-server: cannot open the catalogue %s: %s", path.c_str(), why.c_str());
    return 2;
  }
  // SIGINT / SIGTERM end rclone; the file stays as it was.
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread watch;
  if (install_signal_pipe() == 0) {
    // Captures this function's locals by reference, so the thread must be joined before they go
    // out of scope. It wakes at least every 100 ms to look at `done`.
    watch = std::thread([&] {
      pollfd p{signal_pipe_fd(), POLLIN, 0};
      while (!done) {
        if (::poll(&p, 1, 100) > 0 && take_stop_request()) stop = true;
      }
    });
  }
  base::log::info("restoring %s from %s", qUtf8Printable(target), qUtf8Printable(dest));
  // The open catalogue and both flags outlive this blocking call. The null last member of
  // RestorePlace means no thumbnail callback here.
  const host::RestoreResult r =
      host::restore_from_second_copy(dest, QString::fromStdString(config.copy_bwlimit()), *cat, key,
                                     host::RestorePlace{session.index(), session.media(), nullptr}, &stop);
  // Must come before join(), since the watcher loops until it sees this.
  done = true;
  if (watch.joinable()) watch.join();
  base::log::info("%s", qUtf8Printable(r.message));
  switch (r.outcome) {
    case host::RestoreOutcome::kRestored:
    case host::RestoreOutcome::kAlreadyWhole:
      return 0;
    case host::RestoreOutcome::kNotConfigured:
    case host::RestoreOutcome::kUnknownFile:
      return 2;
    // Every outcome not listed above counts as a failed restore, including one added to the enum
    // later.
    default:
      return 1;
  }
}
