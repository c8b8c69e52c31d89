#pragma once
// The server host: configuration (album root in cfg.txt), pairing token
// (token.txt), the listening socket and the accept thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/net.h"
#include "base/thread.h"

namespace tavri::host {


class ServerConfig {
 public:
  void set_root(const std::string& root);
  std::string root();
  // {"root":"..."} compact, UTF-8 unescaped.
  std::string to_json();
  // 0, or -1 (root unchanged, "parse from json fail" logged) when the text does
  // not give a string "root".
  int from_json(const std::string& text);
  // The pairing token lives under the same lock.
  void set_token(const std::string& token);
  std::string token();

 private:
  std::mutex lock_;
  std::string root_;
  std::string token_;
};

class Server {
 public:
  // The singleton; the first call loads cfg.txt (or takes the default root).
  static Server* instance();

  // Starts listener, accept thread and index scan. Port <= 0 means 21575.
  // 0, or -1 (no IPv4 address, bind/listen failure, no accept thread).
  int start(int port);
  // 0 listening; -1 on failure, with the error logged, the socket closed again
  // and no listening socket kept; a port in use also sets port_in_use().
  int listen(int port);
  // For a clean process exit (tavri-server on SIGTERM; the desktop never calls
  // it): stops accepting, joins the accept thread, shuts down every open
  // connection (an unfinished upload is discarded by its loop) and waits up to
  // `wait_ms` for the connection threads to end. 0 when all ended, -1 when
  // some were still running at the deadline. Call once, from one thread.
  int stop(int wait_ms);

  // Paused: every new connection is accepted and closed at once, until
  // resumed; connections already open go on. The listener stays open, so the
  // port stays ours. Any thread.
  void set_paused(bool paused);
  bool paused();

  // A new pairing code while running: draws and saves a new token
  // (replace_token), makes it the one every connection is checked
  // against, forgets the addresses trusted for plain GET, and ends every open
  // connection (they signed in with the old token; an unfinished upload is
  // discarded). The new token, or empty (nothing changed) when token.txt
  // cannot be written. UI thread.
  std::string reset_pairing();

  // The album root change of the settings panel and of tavri-server --root:
  // `root` must be an absolute folder that exists or can be made, whose data
  // folder can be made and written. Then SetRootDir (cfg.txt saved; the next
  // accepted connection uses it) and, while the server runs, a scan of the new
  // root into the album index. 0, or -1 with the reason in *error (the root
  // is then unchanged). UI thread.
  int change_root(const std::string& root, std::string* error);

  // Reads this computer's local IPv4 address again (the pairing address
  // follows it; the listener accepts on every address anyway). Empty while
  // there is none. True when it changed. Any thread.
  bool refresh_local_ip();

  // True after listen() found the port taken by another program.
  bool port_in_use();

  // Reads cfg.txt. 0, or -1 when it is missing or gives no string "root".
  int load_config();
  // Replaces cfg.txt with to_json() atomically (temporary file, fsync, rename),
  // one save at a time. 0, or -1 when it cannot be written (the old file stays).
  int save_config();
  // Sets the album root (null does nothing), creates <root>/kelpbox_data and
  // saves; the next accepted connection uses the new root.
  void set_root(const char* root);
  // Creates <root>/kelpbox_data when it is missing (also for a root whose
  // name has a '.'); does not touch cfg.txt.
  static void make_data_folder(const std::string& root);
  std::string root();
  // The data folder of the album root: root() + "/kelpbox_data".
  std::string data_folder();
  std::string local_ip();
  std::string local_address();
  int port();
  bool started();
  void set_token(const char* token);
  std::string token();
  ServerConfig* config();

  // How a message for the user is shown (a message box on the desktop; standard
  // error in tavri-server). Set before Start.
  void set_message_hook(std::function<void(const std::string&)> hook);
  void show_message(const std::string& text);

 private:
  Server();
  std::mutex ip_lock_;
  std::string local_ip_;
  int port_ = 0;
  std::atomic<bool> paused_{false};
  bool port_in_use_ = false;
  int listen_fd_ = -1;
  std::unique_ptr<ServerConfig> config_;
  bool started_ = false;
  base::thread::Id scan_thread_{};
  std::mutex save_lock_;
  std::function<void(const std::string&)> message_hook_;

  friend struct ServerInternals;
};

// The pairing token: 8 lower-case hex characters from getrandom(2), kept in
// token.txt (mode 0600, no newline) in the application data folder and reused
// on every start; `local_ip` is not used (the token no longer derives from the
// hardware address). Empty when token.txt can neither be read nor created.
// The token is never logged.
std::string load_or_create_token(const std::string& local_ip);

// The texts a program shows before it ends for a token it cannot keep
// ("cant_gen_token") and for a port another program holds ("address_in_use",
// "Another instance is running!" without a catalogue).
std::string cant_gen_token_text();
std::string address_in_use_text();

// The pairing payload the phone scans: "tv://<addr>,token:<token>", where
// addr is "IP:PORT". Empty when the result would not fit in 255 bytes.
std::string pairing_payload(const std::string& addr, const std::string& token);
// Draws a new token and replaces token.txt atomically. Empty on failure.
std::string replace_token();
// Reads a valid token from `path` without ever creating one (0), or -1.
int read_token(const std::string& path, std::string& out);

// The same on an explicit file, for callers and tests that choose the place.
// token_load_or_create: a valid token in `path` is returned in `out`; a missing
// or damaged file is replaced by a new token. token_create always draws a new
// one. Both answer 0, or -1 (out empty) when the file cannot be read or written.
int token_load_or_create(const std::string& path, std::string& out);
int token_create(const std::string& path, std::string& out);
// True for exactly 8 characters of 0-9 a-f.
bool token_is_valid(const std::string& token);

// Writes `data` to `path` atomically: a temporary file in the same folder with
// mode `mode`, fsync, rename over `path`, fsync of the folder. 0 or -1 (the old
// file, if any, is then unchanged).
int write_file_atomic(const std::string& path, const std::string& data, unsigned mode);

}  // namespace tavri::host
