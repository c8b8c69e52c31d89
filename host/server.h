#pragma once
// The server host: configuration (album root in cfg.txt), pairing token
// (token.txt), the listening socket and the accept thread.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/tge_socket.h"

class ServerConfig {
 public:
  void setRoot(const std::string& root);
  std::string getRoot();
  void setUserHex(const std::string& key);
  bool hasUserNameHex(const std::string& key);
  // {"root":"..."} compact, UTF-8 unescaped.
  std::string toJson();
  // 0, or -1 (root unchanged, "parse from json fail" logged) when the text does
  // not give a string "root".
  int fromJson(const std::string& text);
  // The pairing token lives under the same lock.
  void setToken(const std::string& token);
  std::string getToken();

 private:
  std::mutex lock_;
  std::string root_;
  std::map<std::string, int> users_;
  std::string token_;
};

class Server {
 public:
  // The singleton; the first call loads cfg.txt (or takes the default root).
  static Server* I();

  // Starts listener, accept thread and index scan. Port <= 0 means 21575.
  // 0, or -1 (no IPv4 address, bind/listen failure, no accept thread).
  int Start(int port);
  // 0 listening; -1 on failure, with the error logged, the socket closed again
  // and no listening socket kept; a port in use shows "address_in_use" through
  // the message hook and ends the process with status 0.
  int Listen(int port);
  // For a clean process exit (tavri-server on SIGTERM; the desktop never calls
  // it): stops accepting, joins the accept thread, shuts down every open
  // connection (an unfinished upload is discarded by its loop) and waits up to
  // `wait_ms` for the connection threads to end. 0 when all ended, -1 when
  // some were still running at the deadline. Call once, from one thread.
  int Stop(int wait_ms);

  // Paused: every new connection is accepted and closed at once, until
  // resumed; connections already open go on. The listener stays open, so the
  // port stays ours. Any thread.
  void SetPaused(bool paused);
  bool Paused();

  // A new pairing code while running: draws and saves a new token
  // (reset_connect_token), makes it the one every connection is checked
  // against, forgets the addresses trusted for plain GET, and ends every open
  // connection (they signed in with the old token; an unfinished upload is
  // discarded). The new token, or empty (nothing changed) when token.txt
  // cannot be written. UI thread.
  std::string ResetPairing();

  // The album root change of the settings panel and of tavri-server --root:
  // `root` must be an absolute folder that exists or can be made, whose data
  // folder can be made and written. Then SetRootDir (cfg.txt saved; the next
  // accepted connection uses it) and, while the server runs, a scan of the new
  // root into the album index. 0, or -1 with the reason in *error (the root
  // is then unchanged). UI thread.
  int ChangeRootDir(const std::string& root, std::string* error);

  // Reads this computer's local IPv4 address again (the pairing address
  // follows it; the listener accepts on every address anyway). Empty while
  // there is none. True when it changed. Any thread.
  bool RefreshLocalIp();

  // By default a port in use shows "address_in_use" and ends the process
  // (tavri-server). Off: Listen and Start answer -1 and PortInUse() is true,
  // so the caller can explain who holds the port.
  void SetExitOnPortInUse(bool exit_on_port_in_use);
  bool PortInUse();

  // Reads cfg.txt. 0, or -1 when it is missing or gives no string "root".
  int LoadConfig();
  // Replaces cfg.txt with toJson() atomically (temporary file, fsync, rename),
  // one save at a time. 0, or -1 when it cannot be written (the old file stays).
  int SaveConfig();
  // Sets the album root (null does nothing), creates <root>/kelpbox_data and
  // saves; the next accepted connection uses the new root.
  void SetRootDir(const char* root);
  // Creates <root>/kelpbox_data when it is missing (also for a root whose
  // name has a '.'); does not touch cfg.txt.
  static void MakeDataDir(const std::string& root);
  std::string RootDir();
  // The data folder of the album root: RootDir() + "/kelpbox_data".
  std::string DataDir();
  std::string LocalIp();
  std::string LocalAddr();
  int Port();
  bool Started();
  void SetConnectToken(const char* token);
  std::string GetConnectToken();
  ServerConfig* Config();

  // How a message for the user is shown (a message box on the desktop; standard
  // error in tavri-server). Set before Start.
  void SetMessageHook(std::function<void(const std::string&)> hook);
  void ShowMessage(const std::string& text);

 private:
  Server();
  std::mutex ip_lock_;
  std::string local_ip_;
  int port_ = 0;
  std::atomic<bool> paused_{false};
  bool exit_on_port_in_use_ = true;
  bool port_in_use_ = false;
  int listen_fd_ = -1;
  std::unique_ptr<ServerConfig> config_;
  bool started_ = false;
  tge_thread_t scan_thread_{};
  std::mutex save_lock_;
  std::function<void(const std::string&)> message_hook_;

  friend struct ServerInternals;
};

// The pairing token: 8 lower-case hex characters from getrandom(2), kept in
// token.txt (mode 0600, no newline) in the application data folder and reused
// on every start; `local_ip` is not used (the token no longer derives from the
// hardware address). When token.txt can neither be read nor created, shows
// "cant_gen_token" through Server::ShowMessage and ends the process with
// status 0. The token is never logged.
std::string gen_connect_token(const std::string& local_ip);

// The pairing payload the phone scans: "tv://<addr>,token:<token>", where
// addr is "IP:PORT". Empty when the result would not fit in 255 bytes.
std::string pairing_payload(const std::string& addr, const std::string& token);
// Draws a new token and replaces token.txt atomically. Empty on failure.
std::string reset_connect_token();
// Reads a valid token from `path` without ever creating one (0), or -1.
int token_read(const std::string& path, std::string& out);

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
