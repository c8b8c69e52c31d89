#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDebug>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "store/album_layout.h"
#include "base/bounded_copy.h"
#include "base/owners.h"
#include "base/tget_file.h"
#include "host/app_paths.h"
#include "host/server.h"

namespace {

std::string draw_token() {
  unsigned char raw[4];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string token_path() { return get_appdata_dir_with("token.txt"); }

}  // namespace

int write_file_atomic(const std::string& path, const std::string& data, unsigned mode) {
  std::vector<char> tmpl(path.begin(), path.end());
  static const char suffix[] = ".tmp-XXXXXX";
  tmpl.insert(tmpl.end(), suffix, suffix + sizeof suffix);
  unique_fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return -1;
  std::string tmp(tmpl.data());
  bool ok = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 &&
            tget_write_all(fd.get(), data.data(), data.size()) == 0 && ::fsync(fd.get()) == 0;
  int rc = fd.close();
  if (!ok || rc != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  tget_fsync_folder_of(path.c_str());
  return 0;
}

bool token_is_valid(const std::string& token) {
  if (token.size() != 8) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int token_create(const std::string& path, std::string& out) {
  out.clear();
  std::string token = draw_token();
  if (!token_is_valid(token)) return -1;
  if (write_file_atomic(path, token, 0600) != 0) return -1;
  out = token;
  return 0;
}

int token_load_or_create(const std::string& path, std::string& out) {
  out.clear();
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.valid()) {
    char buf[16] = {};
    ssize_t n;
    do {
      n = ::read(fd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      std::string token(buf, static_cast<size_t>(n));
      if (token_is_valid(token)) {
        out = token;
        return 0;
      }
    }
    qDebug("token.txt is damaged; a new pairing token is drawn");
  } else if (errno != ENOENT) {
    qDebug("token.txt cannot be read (%s); a new pairing token is drawn", strerror(errno));
  }
  return token_create(path, out);
}

int token_read(const std::string& path, std::string& out) {
  out.clear();
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return -1;
  char buf[16] = {};
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  std::string token(buf, static_cast<size_t>(n));
  if (!token_is_valid(token)) return -1;
  out = token;
  return 0;
}

std::string gen_connect_token(const std::string& local_ip) {
  (void)local_ip;
  mkdir_p(get_appdata_dir());
  std::string token;
  if (token_load_or_create(token_path(), token) != 0) {
    Server::I()->ShowMessage(QCoreApplication::translate("QWidget", "cant_gen_token").toStdString());
    std::exit(0);
  }
  return token;
}

std::string pairing_payload(const std::string& addr, const std::string& token) {
  char buf[256];
  if (tformat(buf, sizeof buf, "tv://%s,token:%s", addr.c_str(), token.c_str()) < 0) return {};
  return buf;
}

std::string reset_connect_token() {
  mkdir_p(get_appdata_dir());
  std::string token;
  token_create(token_path(), token);
  return token;
}

void ServerConfig::setRoot(const std::string& root) {
  std::lock_guard<std::mutex> g(lock_);
  root_ = root;
}

std::string ServerConfig::getRoot() {
  std::lock_guard<std::mutex> g(lock_);
  return root_;
}

void ServerConfig::setUserHex(const std::string& key) {
  std::lock_guard<std::mutex> g(lock_);
  users_[key] = 1;
}

bool ServerConfig::hasUserNameHex(const std::string& key) {
  std::lock_guard<std::mutex> g(lock_);
  return users_.count(key) != 0;
}

std::string ServerConfig::toJson() {
  std::lock_guard<std::mutex> g(lock_);
  nlohmann::json j = nlohmann::json::object();
  j["root"] = root_;
  // Invalid UTF-8 in a root (a file name from an odd file system) is written
  // with U+FFFD instead of failing the whole save.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  qDebug().noquote() << QString("ServerConfig::toJson: ") + QString::fromStdString(text);
  return text;
}

int ServerConfig::fromJson(const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    qDebug("parse from json fail");
    return -1;
  }
  auto it = j.find("root");
  if (it == j.end() || !it->is_string()) {
    qDebug("parse from json fail");
    return -1;
  }
  root_ = it->get<std::string>();
  return 0;
}

void ServerConfig::setToken(const std::string& token) {
  std::lock_guard<std::mutex> g(lock_);
  token_ = token;
}

std::string ServerConfig::getToken() {
  std::lock_guard<std::mutex> g(lock_);
  return token_;
}

int Server::LoadConfig() {
  std::string path = get_appdata_dir_with("cfg.txt");
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  std::vector<char> buf(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < static_cast<size_t>(st.st_size)) {
    ssize_t n = ::read(fd.get(), buf.data() + got, static_cast<size_t>(st.st_size) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string text(buf.data());
  qDebug().noquote() << QString("load config: %1").arg(QString::fromStdString(text));
  return config_->fromJson(text);
}

int Server::SaveConfig() {
  std::lock_guard<std::mutex> g(save_lock_);
  mkdir_p(get_appdata_dir());
  return write_file_atomic(get_appdata_dir_with("cfg.txt"), config_->toJson(), 0644);
}

void Server::MakeDataDir(const std::string& root) {
  std::string data = data_dir_of(root);
  tget_mkdir(data.c_str());
  // tget_mkdir never creates a component with a '.' in its name; a root such
  // as ~/Photos.2024 or ~/.local/share/... must still get its data folder.
  struct stat st;
  if (tstat(data.c_str(), &st) != 0) mkdir_p(data);
}

void Server::SetRootDir(const char* root) {
  if (root == nullptr) return;
  config_->setRoot(root);
  MakeDataDir(root);
  SaveConfig();
}

std::string Server::RootDir() { return config_->getRoot(); }

std::string Server::DataDir() { return data_dir_of(RootDir()); }

void Server::SetConnectToken(const char* token) {
  if (token == nullptr) return;
  config_->setToken(token);
}

std::string Server::GetConnectToken() { return config_->getToken(); }

ServerConfig* Server::Config() { return config_.get(); }
