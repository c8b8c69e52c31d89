#include "host/services.h"

#include <QObject>
#include <QString>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/net.h"
#include "base/thread.h"
#include "host/app_paths.h"
#include "host/catalogue_service.h"
#include "host/library_move.h"
#include "host/server.h"
#include "host/server_proxy.h"
#include "host/thumbnail_worker.h"

namespace tavri::host {

ServiceStart start_services(const ServiceOptions& options) {
  while (base::net::local_ipv4() == 0) {
    if (options.keep_waiting_for_network) {
      if (!options.keep_waiting_for_network()) return ServiceStart::kNoNetwork;
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  Server* server = Server::instance();
  base::fs::make_folders(app_data_folder().c_str());
  if (options.continue_move) continue_pending_move(nullptr);
  Config::make_data_folder(server->root());

  const std::string token = load_or_create_token(server->local_ip());
  if (token.empty()) return ServiceStart::kNoToken;
  server->set_token(token.c_str());
  // The catalogue opens before the listener, so the first "fi" can already
  // answer from it; its reconciliation with the disk runs in the background.
  if (options.catalogue) start_catalogue(server->root(), server->data_folder());
  if (server->start(options.port) != 0) {
    stop_catalogue();
    return server->port_in_use() ? ServiceStart::kPortInUse : ServiceStart::kListenFailed;
  }

  ThumbnailWorker::instance()->start(options.worker_priority);
  return ServiceStart::kStarted;
}

void stop_services(int wait_ms, const std::function<void()>& once_stopped) {
  // The worker drops its backlog first, so that its running conversions end
  // while the connections do; the two waits share the one time budget.
  const int64_t deadline = base::clock::mono_ms() + wait_ms;
  ThumbnailWorker::instance()->request_stop();
  Server::instance()->stop(wait_ms);
  ThumbnailWorker::instance()->stop(static_cast<int>(std::max<int64_t>(0, deadline - base::clock::mono_ms())));
  if (once_stopped) once_stopped();
  stop_catalogue();
}

}  // namespace tavri::host
