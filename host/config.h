#pragma once
// The persisted configuration: the album root and the second copy's
// destination and bandwidth limit, kept as {"root":"...","copy_to":"...",
// "copy_bwlimit":"..."} in cfg.txt in the application data folder (a member
// that is not set is left out). Any thread.

#include <mutex>
#include <string>

namespace tavri::host {

class Config {
 public:
  // What load_or_default writes.
  enum class Making {
    kDataFolder,  // the root's data folder, and cfg.txt when it took the default root
    kNothing,     // nothing at all: for commands that only read the library
  };
  // Reads cfg.txt (or takes the application data folder when it is missing
  // or gives no string "root"), then makes what `making` says.
  void load_or_default(Making making = Making::kDataFolder);

  std::string root();
  // The data folder of the album root: root() + "/kelpbox_data".
  std::string data_folder();
  // Sets the album root (null does nothing) and creates its data folder;
  // cfg.txt is saved only when the root changed. The next accepted
  // connection uses the new root.
  void set_root(const char* root);

  // The second copy's destination (a folder or REMOTE:PATH of rclone) and its
  // bandwidth limit (rclone's --bwlimit text); empty when not set.
  std::string copy_to();
  std::string copy_bwlimit();
  // Sets both (already checked by the caller: host/second_copy.h); cfg.txt is
  // saved only when either changed. 0, or -1 when cfg.txt cannot be written.
  int set_copy(const std::string& copy_to, const std::string& bwlimit);

  // How often the scheduled check reads each stored file again, in days:
  // kCheckEveryDays unless set; 0 turns the scheduled check off. Kept as
  // "check_every_days" in cfg.txt when it is not the default.
  static constexpr int kCheckEveryDays = 30;
  int check_every_days();
  // 0 to 3650; cfg.txt is saved only when it changed. 0, or -1 when the value
  // is out of range (nothing changed) or cfg.txt cannot be written.
  int set_check_every_days(int days);

  // {"root":"..."} compact, UTF-8 unescaped, with "copy_to" and
  // "copy_bwlimit" after it when they are not empty: of this configuration,
  // and of any values. Written to the debug log of category "tavri.config".
  std::string to_json();
  static std::string json_of(const std::string& root, const std::string& copy_to = std::string(),
                             const std::string& copy_bwlimit = std::string());
  // 0, or -1 (nothing changed, "parse from json fail" logged) when the text does
  // not give a string "root". "copy_to" and "copy_bwlimit" are taken when they
  // are strings and are empty otherwise.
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
  std::string copy_to_;
  std::string copy_bwlimit_;
  int check_every_days_ = kCheckEveryDays;
  std::mutex save_lock_;
};

}  // namespace tavri::host
