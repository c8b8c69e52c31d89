/*
 * Checks the target, the second copy setting and the catalogue in that order and returns 2 at the
 * first one that fails. Only then does it hand the work to host::restore_from_second_copy,
 * together with the address of a stop flag that the signal handler raises. The outcome that comes
 * back becomes the exit status.
 */
#include "headless/restore_command.h"

#include <signal.h>

#include <QString>

#include <atomic>
#include <cstdio>
#include <memory>

#include "host/catalogue_service.h"
#include "host/config.h"
#include "host/second_copy_restore.h"
#include "store/catalogue.h"

namespace {

// At file scope because a signal handler is given nothing but the signal number.
std::atomic<bool> g_stop{false};

void on_stop(int) { g_stop = true; }

}  // namespace

int run_restore(tavri::host::Config& config, const std::string& root, const std::string& data_dir,
                const QString& target) {
  using namespace tavri;
  store::FileKey key;
  if (!host::parse_restore_target(target, &key)) {
    std::fprintf(stderr, "tavri-server: --restore takes USER/ACCESS/ALBUM/NAME (ACCESS private or public), not %s\n",
                 qUtf8Printable(target));
    return 2;
  }
  const QString dest = QString::fromStdString(config.copy_to());
  if (dest.isEmpty()) {
    std::fprintf(stderr, "tavri-server: no second copy is set (tavri-server --copy-to DEST)\n");
    return 2;
  }
  const std::string path = host::catalogue_path(root);
  std::string why;
  std::unique_ptr<store::Catalogue> cat = store::Catalogue::open(path, data_dir, &why);
  if (!cat) {
    std::fprintf(stderr, "tavri-server: cannot open the catalogue %s: %s\n", path.c_str(), why.c_str());
    return 2;
  }
  // SIGINT / SIGTERM end rclone; the file stays as it was.
  struct sigaction sa {};
  // Set once the catalogue is open and before the fetch starts: from here on a signal only raises
  // the flag, and the process ends by returning from this function.
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::fprintf(stderr, "restoring %s from %s\n", qUtf8Printable(target), qUtf8Printable(dest));
  const host::RestoreResult r =
      host::restore_from_second_copy(dest, QString::fromStdString(config.copy_bwlimit()), *cat, key, &g_stop);
  std::fprintf(stderr, "%s\n", qUtf8Printable(r.message));
  switch (r.outcome) {
    case host::RestoreOutcome::kRestored:
    case host::RestoreOutcome::kAlreadyWhole:
      return 0;
    case host::RestoreOutcome::kNotConfigured:
    case host::RestoreOutcome::kUnknownFile:
      return 2;
    // Any outcome not listed above, one added later included, counts as a failed fetch.
    default:
      return 1;
  }
}
