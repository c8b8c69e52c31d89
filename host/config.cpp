/*
 * Holds the program's settings in memory and mirrors them as one JSON object in cfg.txt. A setter
 * changes its value under lock_, releases it and then calls save(), which takes save_lock_ and
 * builds the text with to_json(). That takes lock_ again, so calling save() with lock_ held would
 * deadlock; the order is save_lock_ first, lock_ second. load() goes the other way through
 * from_json(), which replaces the members under one lock once the text is known to give a root.
 */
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
#include "store/library_marker.h"

namespace tavri::host {

namespace {
// What the configuration holds, for a person who asks (QT_LOGGING_RULES).
const base::log::Category lcConfig{"tavri.config"};
}  // namespace

void Config::load_or_default(Making making) {
  if (load() == 0) return;
  if (making == Making::kDataFolder) {
    // Goes through set_root() for its save: on a new object root_ is empty, so the default counts
    // as a change and cfg.txt is written. The other branch sets the same root in memory alone.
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
  std::string root, copy_to, bwlimit, library;
  int days;
  std::map<std::string, std::string> marked;
  {
    // All members are copied under one lock, so the text describes a single moment; the JSON is
    // then built without holding up other threads.
    std::lock_guard<std::mutex> g(lock_);
    root = root_;
    copy_to = copy_to_;
    bwlimit = copy_bwlimit_;
    library = library_id_;
    days = check_every_days_;
    marked = copy_marked_;
  }
  std::string text = json_of(root, copy_to, bwlimit);
  // Values at their defaults are left out, and from_json() gives them back when the member is
  // missing. With root "/a" and 30 days the text is {"root":"/a"}; with 7 days it is
  // {"root":"/a","check_every_days":7}.
  if (days == kCheckEveryDays && library.empty() && marked.empty()) return text;
  // Appended after the other members, which keep their order.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return text;
  if (!library.empty()) j["library"] = library;
  if (days != kCheckEveryDays) j["check_every_days"] = days;
  if (!marked.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [dest, id] : marked) m[dest] = id;
    j["copy_marked"] = m;
  }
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
  // The last test that can fail: no member has been assigned so far, so a text that is refused
  // leaves the configuration as it was.
  if (it == j.end() || !it->is_string()) {
    base::log::debug("parse from json fail");
    return -1;
  }
  root_ = it->get<std::string>();
  // A member that is missing or of another type gives empty text, so an odd value costs that one
  // setting and not the whole file.
  auto text_of = [&j](const char* key) {
    auto m = j.find(key);
    return m != j.end() && m->is_string() ? m->get<std::string>() : std::string();
  };
  copy_to_ = text_of("copy_to");
  copy_bwlimit_ = text_of("copy_bwlimit");
  library_id_ = text_of("library");
  if (!store::valid_library_id(library_id_)) library_id_.clear();
  auto days = j.find("check_every_days");
  // Missing, out of range or not an integer all give the default: 0 and 3650 are taken, while
  // 3651, -1, 7.5 and "7" become 30. The range is tested on 64 bits, before the cast to int could
  // cut a large number down to one that seems valid.
  check_every_days_ =
      days != j.end() && days->is_number_integer() && days->get<int64_t>() >= 0 && days->get<int64_t>() <= 3650
          ? static_cast<int>(days->get<int64_t>())
          : kCheckEveryDays;
  // Emptied first, so that marks absent from the text do not survive a reload. An entry without a
  // valid id is passed over and the others are kept.
  copy_marked_.clear();
  auto marked = j.find("copy_marked");
  if (marked != j.end() && marked->is_object()) {
    for (auto m = marked->begin(); m != marked->end(); ++m) {
      if (m.value().is_string() && store::valid_library_id(m.value().get<std::string>())) {
        copy_marked_[m.key()] = m.value().get<std::string>();
      }
    }
  }
  return 0;
}

int Config::load() {
  std::string path = app_data_path("cfg.txt");
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  // The extra zero byte ends the text for the std::string built from buf.data() below, also when
  // fewer bytes arrive than fstat announced.
  std::vector<char> buf(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < static_cast<size_t>(st.st_size)) {
    ssize_t n = ::read(fd.get(), buf.data() + got, static_cast<size_t>(st.st_size) - got);
    // A read may return fewer bytes than asked for or be interrupted by a signal; the loop goes on
    // from `got` in both cases. End of file or an error ends it, and from_json() judges what was
    // read: an empty file gives -1.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string text(buf.data());
  base::log::debug(lcConfig, "load config: %s", text.c_str());
  return from_json(text);
}

int Config::save() {
  // Taken before to_json() reads the members, not just around the write. Otherwise a thread
  // holding an older text could write it after a newer one, and cfg.txt would lose the later
  // change.
  std::lock_guard<std::mutex> g(save_lock_);
  // On a first run the application data folder may not exist yet, and the file could not be
  // created in it.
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
  // Outside the block above, because save() comes back to lock_ through to_json(). The other
  // setters are built the same way.
  if (changed) save();
}

std::string Config::library_id() {
  std::lock_guard<std::mutex> g(lock_);
  return library_id_;
}

int Config::set_library_id(const std::string& id) {
  bool changed;
  {
    std::lock_guard<std::mutex> g(lock_);
    changed = library_id_ != id;
    library_id_ = id;
  }
  return changed ? save() : 0;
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
    // Both values are compared before either is assigned, so a change of the limit alone is saved
    // too, and a change of both costs one write.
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
  // The same bounds as in from_json(), so that a value accepted here is also accepted when cfg.txt
  // is read again.
  if (days < 0 || days > 3650) return -1;
  bool changed;
  {
    std::lock_guard<std::mutex> g(lock_);
    changed = check_every_days_ != days;
    check_every_days_ = days;
  }
  return changed ? save() : 0;
}

Config::Live Config::live() {
  // One lock for the four values, so that a caller comparing two Live values does not see a
  // destination from before a change with a limit from after it.
  std::lock_guard<std::mutex> g(lock_);
  return Live{root_, copy_to_, copy_bwlimit_, check_every_days_};
}

void Config::take_up(Config& from) {
  if (&from == this) return;
  const Live l = from.live();
  std::map<std::string, std::string> marked;
  {
    // The lock of `from` is released before this object's own is taken. The two are never held
    // together, so two configurations taking each other up cannot deadlock.
    std::lock_guard<std::mutex> g(from.lock_);
    marked = from.copy_marked_;
  }
  std::lock_guard<std::mutex> g(lock_);
  copy_to_ = l.copy_to;
  copy_bwlimit_ = l.copy_bwlimit;
  check_every_days_ = l.check_every_days;
  // A mark this program made and the other had not read yet stays.
  for (const auto& m : marked) copy_marked_[m.first] = m.second;
}

bool Config::copy_marked(const std::string& dest, const std::string& library_id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = copy_marked_.find(dest);
  // An empty id never matches, so a library that has no id yet counts as not having marked any
  // destination.
  return it != copy_marked_.end() && !library_id.empty() && it->second == library_id;
}

int Config::record_copy_marked(const std::string& dest, const std::string& library_id) {
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = copy_marked_.find(dest);
    if (it != copy_marked_.end() && it->second == library_id) return 0;
    // A destination holds one id: a mark by another library takes the place of the former one, for
    // which copy_marked() then answers false.
    copy_marked_[dest] = library_id;
  }
  return save();
}

std::string Config::data_folder() { return store::data_folder_of(root()); }

}  // namespace tavri::host
