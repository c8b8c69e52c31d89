#pragma once
// The server of both programs, made of its parts: the configuration
// (host/config.h), the pairing token (host/pairing_token.h) and the listener
// (host/listener.h), plus this computer's local address and the start-up index
// scan. One per process, made on first use on the user-interface thread.

#include <functional>
#include <mutex>
#include <string>

#include "host/config.h"
#include "host/listener.h"
#include "host/pairing_token.h"
#include "host/phone_book.h"
#include "media/media_tools.h"
#include "protocol/server_context.h"
#include "store/album_index.h"

namespace tavri::host {

class Server {
 public:
  // The one server of the process; the first call loads cfg.txt (or takes the
  // default root).
  static Server* instance();

  // Starts the durability queue, listener, accept thread and index scan.
  // Port <= 0 means 21575.
  // 0, or -1 (no IPv4 address, bind/listen failure, no accept thread).
  int start(int port);
  // For a clean process exit (tavri-server on SIGTERM, the desktop's Quit):
  // Listener::stop, then waits until every upload handed to the durability
  // queue is durable or failed. 0 when every connection ended within
  // `wait_ms`, else -1.
  int stop(int wait_ms);

  // Pausing: Listener::set_paused. Any thread.
  void set_paused(bool paused) { listener_.set_paused(paused); }
  bool paused() { return listener_.paused(); }
  uint64_t refused_while_paused() const { return listener_.refused_while_paused(); }
  // True after start() found the port taken by another program.
  bool port_in_use() { return listener_.port_in_use(); }

  // A new pairing code while running: draws and saves a new token
  // (replace_token), makes it the one every connection is checked against,
  // forgets the addresses trusted for plain GET, and ends every open
  // connection (they signed in with the old token; an unfinished upload is
  // discarded). The new token, or empty (nothing changed) when token.txt
  // cannot be written. UI thread.
  std::string reset_pairing();

  // The album root change of the settings panel and of tavri-server --root:
  // `root` must be an absolute folder that exists or can be made, whose data
  // folder can be made and written. Then Config::set_root (cfg.txt saved; the
  // next accepted connection uses it) and, while the server runs, the new
  // root's catalogue in place of the old one (start_catalogue) and a scan of
  // the new root into the album index. 0, or -1 with the reason in *error (the root
  // is then unchanged). UI thread.
  int change_root(const std::string& root, std::string* error);
  // The checks of change_root alone (the folder and its data folder are made
  // when missing); nothing else changes. 0, or -1 with the reason in *error.
  int check_root(const std::string& root, std::string* error);

  // Reads this computer's local IPv4 address again (the pairing address
  // follows it; the listener accepts on every address anyway). Empty while
  // there is none. True when it changed. Any thread.
  bool refresh_local_ip();
  std::string local_ip();
  // "IP:PORT" of the pairing payload.
  std::string local_address();
  int port() const { return listener_.port(); }
  bool started() const { return started_; }

  // The album root (Config).
  void set_root(const char* root) { config_.set_root(root); }
  std::string root() { return config_.root(); }
  // The data folder of the album root: root() + "/kelpbox_data".
  std::string data_folder() { return config_.data_folder(); }

  // The token every new connection is checked against.
  void set_token(const char* token) {
    if (token != nullptr) token_.set(token);
  }
  std::string token() { return token_.get(); }

  Config& config() { return config_; }
  // The album index, the media services and what every connection shares
  // (limits, sign-in guard, GET trust, durability queue, the catalogue being
  // served). Set limits and queue options on the context before start().
  store::AlbumIndex& index() { return index_; }
  media::MediaTools& media() { return media_; }
  proto::ServerContext& context() { return context_; }
  // The phone codes (phones.json), watched while the server runs.
  PhoneBook& phones() { return phones_; }
  Listener& listener() { return listener_; }

  // How a message for the user is shown (a message box on the desktop; standard
  // error in tavri-server). Set before start().
  void set_message_hook(std::function<void(const std::string&)> hook);
  void show_message(const std::string& text);

 private:
  Server();

  store::AlbumIndex index_;
  media::MediaTools media_;
  proto::ServerContext context_;
  Config config_;
  PairingToken token_;
  PhoneBook phones_;
  Listener listener_;
  std::mutex ip_lock_;
  std::string local_ip_;
  bool started_ = false;
  std::function<void(const std::string&)> message_hook_;
};

}  // namespace tavri::host
