#include "host/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDebug>
#include <QLoggingCategory>
#include <QString>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fs.h"
#include "base/owners.h"
#include "host/app_paths.h"
#include "store/album_layout.h"

namespace tavri::host {

namespace {
// What the configuration holds, for a person who asks (QT_LOGGING_RULES).
Q_LOGGING_CATEGORY(lcConfig, "tavri.config", QtInfoMsg)
}  // namespace

void Config::load_or_default() {
  // A root read from cfg.txt gets its data folder too: the file may name a
  // folder made by hand, or one whose data folder was removed.
  if (load() != 0) {
    set_root(app_data_folder().c_str());
  } else {
    make_data_folder(root());
  }
}

std::string Config::root() {
  std::lock_guard<std::mutex> g(lock_);
  return root_;
}

std::string Config::json_of(const std::string& root) {
  nlohmann::json j = nlohmann::json::object();
  j["root"] = root;
  // Invalid UTF-8 in a root (a file name from an odd file system) is written
  // with U+FFFD instead of failing the whole save.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  qCDebug(lcConfig).noquote() << "cfg.txt:" << QString::fromStdString(text);
  return text;
}

std::string Config::to_json() { return json_of(root()); }

int Config::from_json(const std::string& text) {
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

int Config::load() {
  std::string path = app_data_path("cfg.txt");
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  qCDebug(lcConfig).noquote() << "load config:" << QString::fromStdString(text);
  return from_json(text);
}

int Config::save() {
  std::lock_guard<std::mutex> g(save_lock_);
  base::fs::make_folders(app_data_folder().c_str());
  return base::fs::write_file_atomic(app_data_path("cfg.txt"), to_json(), 0644);
}

void Config::make_data_folder(const std::string& root) { base::fs::make_folders(store::data_folder_of(root).c_str()); }

void Config::set_root(const char* root) {
  if (root == nullptr) return;
  bool changed;
  {
    std::lock_guard<std::mutex> g(lock_);
    changed = root_ != root;
    root_ = root;
  }
  make_data_folder(root);
  if (changed) save();
}

std::string Config::data_folder() { return store::data_folder_of(root()); }

}  // namespace tavri::host
