#pragma once
// The persisted configuration: the album root, the id of the library served
// there, and the second copy's destination and bandwidth limit, kept as
// {"root":"...","copy_to":"...","copy_bwlimit":"...","library":"..."} in
// cfg.txt in the application data folder (a member that is not set is left
// out), with the destinations this computer's libraries have marked as
// their second copy ("copy_marked": {"DEST":"<library id>"}). Nothing here makes a folder of the album root: the
// session does (host/library_identity.h). Any thread.

#include <map>
#include <mutex>
#include <string>

namespace tavri::host {

class Config {
 public:
  // What load_or_default writes.
  enum class Making {
    kDataFolder,  // cfg.txt when it took the default root
    kNothing,     // nothing at all: for commands that only read the library
  };
  // Reads cfg.txt (or takes the application data folder when it is missing
  // or gives no string "root"), then writes what `making` says. Never makes
  // a folder of the root.
  void load_or_default(Making making = Making::kDataFolder);

  std::string root();
  // The data folder of the album root: root() + "/kelpbox_data".
  std::string data_folder();
  // Sets the album root (null does nothing); cfg.txt is saved only when the
  // root changed. The next accepted connection uses the new root. Makes no
  // folder.
  void set_root(const char* root);

  // The id of the library served at the root (store/library_marker.h); empty
  // until one is recorded.
  std::string library_id();
  // Records `id`; cfg.txt is saved only when it changed. 0, or -1 when
  // cfg.txt cannot be written.
  int set_library_id(const std::string& id);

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

  // The settings a running program takes up when another program (the
  // desktop, tavri-server, a one-shot command) changes them in cfg.txt.
  struct Live {
    std::string root;
    std::string copy_to;
    std::string copy_bwlimit;
    int check_every_days = kCheckEveryDays;
    bool operator==(const Live& o) const {
      return root == o.root && copy_to == o.copy_to && copy_bwlimit == o.copy_bwlimit &&
             check_every_days == o.check_every_days;
    }
    bool operator!=(const Live& o) const { return !(*this == o); }
  };
  Live live();
  // Takes the second copy's settings, the check period and the marked
  // destinations of `from` (cfg.txt as another program left it), without
  // saving; the root and the library id stay (the session changes the root
  // through Session::change_root).
  void take_up(Config& from);

  // True when the library `library_id` has written its marker at `dest`
  // (record_copy_marked), so that a `dest` without one is a disk or folder
  // that is not there.
  bool copy_marked(const std::string& dest, const std::string& library_id);
  // Records that `library_id` marked `dest`; cfg.txt is saved only when this
  // is new. 0, or -1 when cfg.txt cannot be written.
  int record_copy_marked(const std::string& dest, const std::string& library_id);

  // {"root":"..."} compact, UTF-8 unescaped, with "copy_to" and
  // "copy_bwlimit" after it when they are not empty (and "library" and
  // "check_every_days" when set, in to_json): of this configuration,
  // and of any values. Written to the debug log of category "tavri.config".
  std::string to_json();
  static std::string json_of(const std::string& root, const std::string& copy_to = std::string(),
                             const std::string& copy_bwlimit = std::string());
  // 0, or -1 (nothing changed, "parse from json fail" logged) when the text does
  // not give a string "root". "copy_to" and "copy_bwlimit" are taken when they
  // are strings and are empty otherwise; "library" when it is a valid id, and
  // each "copy_marked" member whose value is one.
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
  std::string library_id_;
  int check_every_days_ = kCheckEveryDays;
  std::map<std::string, std::string> copy_marked_;  // DEST -> library id
  std::mutex save_lock_;
};

}  // namespace tavri::host
