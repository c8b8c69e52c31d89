/*
 * Keeps the pairing token and the album root in two small files of the application's data folder.
 * Both are replaced through write_file_atomic, so a reader finds either the old content or the
 * new. ServerConfig holds the values in memory under its lock, and Server moves the root between
 * it and cfg.txt. The token functions work on the token file alone; putting a token into use takes
 * a separate set_token.
 */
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
#include "base/fs.h"
#include "host/app_paths.h"
#include "host/server.h"

namespace tavri::host {


namespace {

// Four random bytes become eight lowercase hex digits, high half first: 0x3f gives 3 and then 15,
// so "3f". Empty when getrandom fails, which token_create then rejects as an invalid token.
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

std::string token_path() { return app_data_path("token.txt"); }

}  // namespace

// The temporary lies beside the target, because rename replaces in one step only within one file
// system. When -1 is returned, the file at `path` is as it was and the temporary has been
// unlinked.
int write_file_atomic(const std::string& path, const std::string& data, unsigned mode) {
  std::vector<char> tmpl(path.begin(), path.end());
  static const char suffix[] = ".tmp-XXXXXX";
  // sizeof counts the terminating zero, so the template is a complete C string whose last six
  // characters are the X's that mkostemp replaces.
  tmpl.insert(tmpl.end(), suffix, suffix + sizeof suffix);
  base::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return -1;
  std::string tmp(tmpl.data());
  // mkostemp creates the file as 0600, and fchmod sets the wanted mode regardless of the umask.
  // The fsync has to come before the rename, or a crash could leave the final name on a file whose
  // data never reached the disk.
  bool ok = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 &&
            base::fs::write_all(fd.get(), data.data(), data.size()) == 0 && ::fsync(fd.get()) == 0;
  int rc = fd.close();
  if (!ok || rc != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  // The rename changes the folder, which needs a sync of its own to survive a crash. Its result
  // does not alter the return value, since the new content is already in place.
  base::fs::fsync_folder_of(path.c_str());
  return 0;
}

// Exactly eight characters, lowercase only: "3fa20b9c" passes, "3FA20B9C" does not, and a trailing
// newline makes nine characters and fails.
bool token_is_valid(const std::string& token) {
  if (token.size() != 8) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// `out` is filled only after the file is written, so a token that could not be saved is never
// handed out.
int token_create(const std::string& path, std::string& out) {
  out.clear();
  std::string token = draw_token();
  if (!token_is_valid(token)) return -1;
  if (write_file_atomic(path, token, 0600) != 0) return -1;
  out = token;
  return 0;
}

// A missing, unreadable or malformed file leads to a new token, which ends the validity of the old
// pairing code. With O_NOFOLLOW a symbolic link counts as unreadable, and the later rename
// replaces the link itself, not its target.
int token_load_or_create(const std::string& path, std::string& out) {
  out.clear();
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.valid()) {
    // Twice the length of a token, so an overlong file shows: nine bytes are read as nine and
    // rejected, not cut to a valid eight.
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

// Unlike token_load_or_create this never writes: on any failure it returns -1 with `out` empty.
int read_token(const std::string& path, std::string& out) {
  out.clear();
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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

std::string load_or_create_token(const std::string& local_ip) {
  (void)local_ip;
  base::fs::make_folders(app_data_folder().c_str());
  std::string token;
  if (token_load_or_create(token_path(), token) != 0) return std::string();
  return token;
}

std::string cant_gen_token_text() {
  QString text = QCoreApplication::translate("QWidget", "cant_gen_token");
  return text.toStdString();
}

std::string address_in_use_text() {
  QString text = QCoreApplication::translate("QWidget", "address_in_use");
  // translate() returns its key when no translation is found, so equality with the key means the
  // English text is needed.
  if (text == "address_in_use") text = "Another instance is running!";
  return text.toStdString();
}

std::string pairing_payload(const std::string& addr, const std::string& token) {
  char buf[256];
  if (base::bounded::format(buf, sizeof buf, "tv://%s,token:%s", addr.c_str(), token.c_str()) < 0) return {};
  return buf;
}

// The return code can be ignored because token_create leaves `token` empty on failure. The caller
// sees an empty string, and the old token file still stands.
std::string replace_token() {
  base::fs::make_folders(app_data_folder().c_str());
  std::string token;
  token_create(token_path(), token);
  return token;
}

void ServerConfig::set_root(const std::string& root) {
  std::lock_guard<std::mutex> g(lock_);
  root_ = root;
}

std::string ServerConfig::root() {
  std::lock_guard<std::mutex> g(lock_);
  return root_;
}

std::string ServerConfig::to_json() {
  std::lock_guard<std::mutex> g(lock_);
  nlohmann::json j = nlohmann::json::object();
  j["root"] = root_;
  // Invalid UTF-8 in a root (a file name from an odd file system) is written
  // with U+FFFD instead of failing the whole save.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  qDebug().noquote() << QString("ServerConfig::toJson: ") + QString::fromStdString(text);
  return text;
}

// Parsing is told not to throw, and root_ is assigned only after the checks, so malformed text or
// a root that is not a string keeps the previous root.
int ServerConfig::from_json(const std::string& text) {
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

void ServerConfig::set_token(const std::string& token) {
  std::lock_guard<std::mutex> g(lock_);
  token_ = token;
}

std::string ServerConfig::token() {
  std::lock_guard<std::mutex> g(lock_);
  return token_;
}

int Server::load_config() {
  std::string path = app_data_path("cfg.txt");
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  // The extra zero byte ends the text for the std::string made below. If the file shrinks while
  // being read, the loop stops early and the text ends at the bytes received.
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
  return config_->from_json(text);
}

int Server::save_config() {
  // Held across both taking the JSON and writing it, so of two simultaneous saves the later one
  // cannot be overwritten by an older snapshot.
  std::lock_guard<std::mutex> g(save_lock_);
  base::fs::make_folders(app_data_folder().c_str());
  return write_file_atomic(app_data_path("cfg.txt"), config_->to_json(), 0644);
}

void Server::make_data_folder(const std::string& root) {
  base::fs::make_folders(store::data_folder_of(root).c_str());
}

void Server::set_root(const char* root) {
  if (root == nullptr) return;
  // Compared before the new value is set. Setting the same root again still makes a missing data
  // folder, but does not rewrite cfg.txt.
  const bool changed = config_->root() != root;
  config_->set_root(root);
  make_data_folder(root);
  if (changed) save_config();
}

std::string Server::root() { return config_->root(); }

std::string Server::data_folder() { return store::data_folder_of(root()); }

void Server::set_token(const char* token) {
  if (token == nullptr) return;
  config_->set_token(token);
}

std::string Server::token() { return config_->token(); }

ServerConfig* Server::config() { return config_.get(); }

}  // namespace tavri::host
