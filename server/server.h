#pragma once
// The server host: configuration (album root in cfg.txt), pairing token
// (token.txt), the listening socket and the accept thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "public/tge_socket.h"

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
  // 0 listening; -1 on failure; a port in use shows "address_in_use" through
  // the message hook and ends the process with status 0.
  int Listen(int port);

  int LoadConfig();
  int SaveConfig();
  void SetRootDir(const char* root);
  std::string RootDir();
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
  std::string local_ip_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::unique_ptr<ServerConfig> config_;
  bool started_ = false;
  tge_thread_t scan_thread_{};
  std::mutex save_lock_;
  std::function<void(const std::string&)> message_hook_;
};

// The pairing token: 8 lower-case hex characters from getrandom(2), kept in
// token.txt (mode 0600) in the application data folder and reused on every
// start. Empty when the file can neither be read nor created ("cant_gen_token").
std::string gen_connect_token(const std::string& local_ip);
// Draws a new token and replaces token.txt. Empty on failure.
std::string reset_connect_token();
