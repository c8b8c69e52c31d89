#include "host/services.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <thread>

#include "base/tge_socket.h"
#include "host/app_paths.h"
#include "host/av_thumb.h"
#include "host/server.h"
#include "host/server_proxy.h"

ServiceStart start_services(const ServiceOptions& options) {
  while (tge_get_local_ip() == 0) {
    if (options.keep_waiting_for_network) {
      if (!options.keep_waiting_for_network()) return ServiceStart::kNoNetwork;
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  Server* server = Server::I();
  mkdir_p(get_appdata_dir());
  Server::MakeDataDir(server->RootDir());

  const std::string token = gen_connect_token(server->LocalIp());
  server->SetConnectToken(token.c_str());
  if (server->Start(options.port) != 0) {
    return server->PortInUse() ? ServiceStart::kPortInUse : ServiceStart::kListenFailed;
  }

  services_connect_worker();
  AVThumb::I()->start(options.worker_priority);
  return ServiceStart::kStarted;
}

void services_connect_worker() {
  static const bool connected = [] {
    QObject::connect(ServerProxy::I(), &ServerProxy::signal_put_file_finish, AVThumb::I(),
                     [](const QString&, const QString& path) { AVThumb::I()->add(path.toUtf8().constData()); });
    return true;
  }();
  (void)connected;
}

void stop_services(int wait_ms) {
  Server::I()->Stop(wait_ms);
  AVThumb::I()->stop();
}
