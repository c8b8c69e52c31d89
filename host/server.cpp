#include "host/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/bounded_copy.h"
#include "base/crash.h"
#include "base/fs.h"
#include "base/net.h"
#include "base/thread.h"
#include "host/catalogue_service.h"
#include "host/server_proxy.h"
#include "protocol/connection.h"
#include "protocol/server_context.h"
#include "store/album_index.h"
#include "store/album_layout.h"

namespace tavri::host {

namespace {
constexpr int kDefaultPort = 21575;
}  // namespace

Server* Server::instance() {
  static Server* s = new Server;
  return s;
}

// Connection events pass the phone book first, which counts what each phone
// sends, on their way to ServerProxy.
Server::Server()
    : context_(index_, media_),
      phones_(ServerProxy::instance(), context_.peers()),
      listener_(context_, config_, token_, &phones_) {
  config_.load_or_default();
  listener_.set_phone_book(&phones_);
}

int Server::start(int port) {
  base::crash::install_reporter();

  if (port <= 0) port = kDefaultPort;

  refresh_local_ip();
  if (local_ip().empty()) return -1;
  qDebug("listen on: %s:%d", local_ip().c_str(), port);

  // Before the first connection: from now on uploads are made durable by
  // the queue's workers, not on their connection's thread.
  context_.queue().start();
  phones_.start(phones_path());
  if (listener_.start(port) != 0) return -1;
  started_ = true;

  base::thread::Id scan_thread;
  std::string* scan_root_copy = new std::string(root());
  if (base::thread::start(
          &scan_thread,
          [](void* p) -> void* {
            std::unique_ptr<std::string> r(static_cast<std::string*>(p));
            Server* s = Server::instance();
            store::scan_root(s->index(), s->media(), s->context().catalogue().get(), *r);
            ServerProxy::instance()->scan_finished();
            return nullptr;
          },
          scan_root_copy) == 0) {
    base::thread::detach(scan_thread);
  } else {
    delete scan_root_copy;
  }
  return 0;
}

int Server::stop(int wait_ms) {
  int rc = listener_.stop(wait_ms);
  // Files the ended connections handed over are still made durable (and
  // reported) before the program goes.
  context_.queue().finish();
  phones_.stop();
  started_ = false;
  return rc;
}

std::string Server::local_ip() {
  std::lock_guard<std::mutex> g(ip_lock_);
  return local_ip_;
}

std::string Server::local_address() { return local_ip() + ":" + std::to_string(port()); }

bool Server::refresh_local_ip() {
  char text[16] = {};
  const uint32_t ip = base::net::local_ipv4();
  if (ip == 0 || base::net::format_ipv4(ip, text, sizeof text) != 0) text[0] = '\0';
  std::lock_guard<std::mutex> g(ip_lock_);
  if (local_ip_ == text) return false;
  local_ip_ = text;
  return true;
}

std::string Server::reset_pairing() {
  const std::string old = token_.get();
  const std::string token = replace_token();
  if (token.empty()) return token;
  // A phone still presenting the replaced code is a known phone, not a guesser.
  remember_old_shared(phones_path(), old);
  set_token(token.c_str());
  context_.peers().forget_all();
  // A connection takes the token when it is accepted: every one still open
  // began before the line above and is ended here.
  listener_.end_all_connections();
  return token;
}

int Server::check_root(const std::string& root, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return -1;
  };
  if (root.empty() || root[0] != '/') return fail("not an absolute path");
  const std::string data = store::data_folder_of(root);
  // Leave room below the data folder for user, access, album, raw and a name.
  if (data.size() > 160) return fail("the path is too long");
  base::fs::make_folders(root.c_str());
  Config::make_data_folder(root);
  struct stat st;
  if (base::fs::stat_path(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(std::strerror(errno));
  if (::access(data.c_str(), W_OK | X_OK) != 0) return fail(std::strerror(errno));
  return 0;
}

int Server::change_root(const std::string& root, std::string* error) {
  if (check_root(root, error) != 0) return -1;
  set_root(root.c_str());
  if (started_) {
    // The catalogue follows the root: each root has its own
    // (catalogue-<hash of root>.sqlite), so "fi" and the history answer for
    // the files being served.
    start_catalogue(root, data_folder());
    base::thread::Id th;
    std::string* r = new std::string(root);
    if (base::thread::start(
            &th,
            [](void* p) -> void* {
              std::unique_ptr<std::string> owned(static_cast<std::string*>(p));
              Server* s = Server::instance();
              store::scan_root(s->index(), s->media(), s->context().catalogue().get(), *owned);
              return nullptr;
            },
            r) == 0) {
      base::thread::detach(th);
    } else {
      delete r;
    }
  }
  return 0;
}

void Server::set_message_hook(std::function<void(const std::string&)> hook) { message_hook_ = std::move(hook); }

void Server::show_message(const std::string& text) {
  if (message_hook_) {
    message_hook_(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

}  // namespace tavri::host
