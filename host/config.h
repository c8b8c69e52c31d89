#pragma once
// The persisted configuration: the album root, kept as {"root":"..."} in
// cfg.txt in the application data folder. Any thread.

#include <mutex>
#include <string>

namespace tavri::host {

class Config {
 public:
  // Reads cfg.txt (or takes the application data folder when it is missing
  // or gives no string "root") and makes the root's data folder.
  void load_or_default();

  std::string root();
  // The data folder of the album root: root() + "/kelpbox_data".
  std::string data_folder();
  // Sets the album root (null does nothing) and creates its data folder;
  // cfg.txt is saved only when the root changed. The next accepted
  // connection uses the new root.
  void set_root(const char* root);

  // {"root":"..."} compact, UTF-8 unescaped: of this configuration, and of
  // any root. Written to the debug log of category "tavri.config".
  std::string to_json();
  static std::string json_of(const std::string& root);
  // 0, or -1 (root unchanged, "parse from json fail" logged) when the text does
  // not give a string "root".
  int from_json(const std::string& text);

  // Reads cfg.txt. 0, or -1 when it is missing or gives no string "root".
  int load();
  // Replaces cfg.txt with to_json() atomically (temporary file, fsync, rename),
  // one save at a time. 0, or -1 when it cannot be written (the old file stays).
  int save();

  // Creates <root>/kelpbox_data when it is missing (also for a root whose
  // name has a '.'); does not touch cfg.txt.
  static void make_data_folder(const std::string& root);

 private:
  std::mutex lock_;
  std::string root_;
  std::mutex save_lock_;
};

}  // namespace tavri::host
