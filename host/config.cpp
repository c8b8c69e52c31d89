#include "host/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/owners.h"
#include "host/app_paths.h"
#include "store/album_layout.h"

namespace tavri::host {

namespace {
// What the configuration holds, for a person who asks (QT_LOGGING_RULES).
const base::log::Category lcConfig{"tavri.config"};
}  // namespace

void Config::load_or_default(Making making) {
  // A root read from cfg.txt gets its data folder too: the file may name a
  // folder made by hand, or one whose data folder was removed.
  if (load() == 0) {
    if (making == Making::kDataFolder) make_data_folder(root());
  } else if (making == Making::kDataFolder) {
    set_root(app_data_folder().c_str());
  } else {
    std::lock_guard<std::mutex> g(lock_);
    root_ = app_data_folder();
  }
}

std::string Config::root() {
  std::lock_guard<std::mutex> g(lock_);
  return root_;
}

std::string Config::json_of(const std::string& root, const std::string& copy_to, const std::string& copy_bwlimit) {
  // Kept in this order, so that "root" stays the file's first member.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["root"] = root;
  if (!copy_to.empty()) j["copy_to"] = copy_to;
  if (!copy_bwlimit.empty()) j["copy_bwlimit"] = copy_bwlimit;
  // Invalid UTF-8 in a root (a file name from an odd file system) is written
  // with U+FFFD instead of failing the whole save.
  std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  base::log::debug(lcConfig, "cfg.txt: %s", text.c_str());
  return text;
}

std::string Config::to_json() {
  std::string root, copy_to, bwlimit;
  int days;
  {
    std::lock_guard<std::mutex> g(lock_);
    root = root_;
    copy_to = copy_to_;
    bwlimit = copy_bwlimit_;
    days = check_every_days_;
  }
  std::string text = json_of(root, copy_to, bwlimit);
  if (days == kCheckEveryDays) return text;
  // Appended after the other members, which keep their order.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return text;
  j["check_every_days"] = days;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int Config::from_json(const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    base::log::debug("parse from json fail");
    return -1;
  }
  auto it = j.find("root");
  if (it == j.end() || !it->is_string()) {
    base::log::debug("parse from json fail");
    return -1;
  }
  root_ = it->get<std::string>();
  auto text_of = [&j](const char* key) {
    auto m = j.find(key);
    return m != j.end() && m->is_string() ? m->get<std::string>() : std::string();
  };
  copy_to_ = text_of("copy_to");
  copy_bwlimit_ = text_of("copy_bwlimit");
  auto days = j.find("check_every_days");
  check_every_days_ =
      days != j.end() && days->is_number_integer() && days->get<int64_t>() >= 0 && days->get<int64_t>() <= 3650
          ? static_cast<int>(days->get<int64_t>())
          : kCheckEveryDays;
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
  base::log::debug(lcConfig, "load config: %s", text.c_str());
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

std::string Config::copy_to() {
  std::lock_guard<std::mutex> g(lock_);
  return copy_to_;
}

std::string Config::copy_bwlimit() {
  std::lock_guard<std::mutex> g(lock_);
  return copy_bwlimit_;
}

int Config::set_copy(const std::string& copy_to, const std::string& bwlimit) {
  bool changed;
  {
    std::lock_guard<std::mutex> g(lock_);
    changed = copy_to_ != copy_to || copy_bwlimit_ != bwlimit;
    copy_to_ = copy_to;
    copy_bwlimit_ = bwlimit;
  }
  return changed ? save() : 0;
}

int Config::check_every_days() {
  std::lock_guard<std::mutex> g(lock_);
  return check_every_days_;
}

int Config::set_check_every_days(int days) {
  if (days < 0 || days > 3650) return -1;
  bool changed;
  {
    std::lock_guard<std::mutex> g(lock_);
    changed = check_every_days_ != days;
    check_every_days_ = days;
  }
  return changed ? save() : 0;
}

std::string Config::data_folder() { return store::data_folder_of(root()); }

}  // namespace tavri::host
