#pragma once
// The phone codes: one pairing code per phone, kept in phones.json beside
// token.txt in the application data folder (mode 0600, replaced atomically,
// never logged). Each phone has a label, its code, the user key the code is
// bound to (empty until its first sign-in), when it was paired, when and from
// where it was last seen, and the files and bytes received from it. A user
// key belongs to the phones paired for it: a new code whose first sign-in
// names a user key that already has albums or another phone's code is not
// bound but refused, and the user key it asked for waits for the person's
// answer (allow_phone binds it, refuse_phone ends the code). A
// forgotten phone stays in the list, ended, so that its code is recognised as
// an old one. The file also says whether the shared code (token.txt) opens
// the server, and keeps the shared codes that "New pairing code" replaced.
//
// Every change of the file (by the running server, the window or a
// tavri-server command) is made under a lock file, on the file as it is on
// disk; the running server re-reads it when it changes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/phone_access.h"

namespace tavri::proto {
class PeerTrust;
}

namespace tavri::host {

struct Phone {
  uint64_t id = 0;
  std::string label;
  std::string code;
  std::string user;          // bound user key; empty until the first sign-in
  int64_t paired_on = 0;     // seconds since the epoch
  int64_t last_seen = 0;     // seconds since the epoch; 0: never
  std::string last_address;  // dotted IPv4 of the last sign-in
  int64_t files = 0;         // files received
  int64_t bytes = 0;         // bytes of those files
  bool forgotten = false;    // ended: its code opens nothing
  // Unbound, its first sign-in named this user key, which belongs to others
  // already: waits for the person's answer (empty: no question).
  std::string asks_user;
  int64_t asked_on = 0;    // seconds since the epoch of the latest such sign-in
  std::string asked_from;  // dotted IPv4 of it
};

// A question for the person: may the new phone `id` (`label`) sign in as
// `user`, whose albums or phones are known as `known_as` (user_label; the
// user key itself when it has albums but no labelled phone)?
struct PhoneQuestion {
  uint64_t id = 0;
  std::string label;
  std::string user;
  std::string known_as;
};

struct PhoneList {
  bool shared_code = true;              // token.txt's code opens the server
  std::vector<Phone> phones;            // in the order they were paired
  std::vector<std::string> old_shared;  // shared codes replaced by a new one, newest last
  uint64_t next_id = 1;
};

// phones.json in the application data folder.
std::string phones_path();

// Reads `path` into *out: 0 (a missing file is an empty list), or -1 when it
// exists but cannot be read or is damaged (*out is then an empty list).
int load_phones(const std::string& path, PhoneList* out);

// Changes the list under the lock file: reads `path`, lets `change` edit it,
// and when `change` answers true writes it back atomically (mode 0600). 0, or
// -1 when the file is damaged or cannot be written (nothing changed). *after,
// when given, receives the list as it is now.
int update_phones(const std::string& path, const std::function<bool(PhoneList&)>& change, PhoneList* after = nullptr);

// Adds a phone with a fresh code (distinct from `shared` and from every code
// of the list) and the label `label` (empty: "Phone N"), bound at once to the
// user key `user` when it is not empty (a second phone of a person, paired on
// purpose). 0 and *added, or -1.
int add_phone(const std::string& path, const std::string& label, const std::string& shared, Phone* added,
              const std::string& user = std::string());

// The questions of `list`: one per phone in use that waits for an answer, in
// the order they were paired.
std::vector<PhoneQuestion> phone_questions(const PhoneList& list);
// The question as the log and tavri-server show it: "A new phone signs in as
// USER, who is already paired as LABEL: is it hers?" (without a labelled
// phone: "..., who already has albums here: ..."), followed by the new
// phone's label.
std::string question_text(const PhoneQuestion& q);

// Answers the question of the phone `id` (of the phones labelled `which`):
// allowing binds its code to the user key it asked for, so that its next
// sign-in is let in; refusing ends its code (as forget_phone does). The
// number of questions answered (0: none matched), or -1 when the file could
// not be changed.
int allow_phone(const std::string& path, const std::string& which);
int allow_phone_id(const std::string& path, uint64_t id);
int refuse_phone(const std::string& path, const std::string& which);
int refuse_phone_id(const std::string& path, uint64_t id);

// Ends the codes of the phones whose label or bound user key is `which`.
// The number of phones ended (0: none matched), or -1 when the file could not
// be changed.
int forget_phone(const std::string& path, const std::string& which);

// Ends the code of the phone `id` (the one row the window's "Forget" names,
// even when another phone carries the same label). 1 when it was ended, 0
// when no such phone is in use, -1 when the file could not be changed.
int forget_phone_id(const std::string& path, uint64_t id);

// Gives the phone `id` the label `label`: 0; 1 when the label is empty, too
// long or held by another phone in use (--forget-phone LABEL would end both);
// -1 when there is no such phone or the file could not be changed.
int rename_phone(const std::string& path, uint64_t id, const std::string& label);

// How a person knows the user `user` of `list`: the label of the phone in use
// whose code is bound to it (when several are, their labels in the order they
// were paired, joined by ", "); without one, the label of the latest paired
// forgotten phone bound to it, which sent that user's older backups; without
// any, `user` itself (a phone on the shared code has no label).
std::string user_label(const PhoneList& list, const std::string& user);

// Turns the shared code on or off. 0 or -1.
int set_shared_code(const std::string& path, bool on);

// Remembers `code` as a replaced shared code. 0 or -1.
int remember_old_shared(const std::string& path, const std::string& code);

// The phone codes of the running server.
class PhoneBook : public proto::PhoneCodes {
 public:
  // The GET trust a phone's code gave is withdrawn from `trust` when the
  // code ends; `trust` outlives the phone book.
  explicit PhoneBook(proto::PeerTrust& trust);
  ~PhoneBook() override;
  PhoneBook(const PhoneBook&) = delete;
  PhoneBook& operator=(const PhoneBook&) = delete;

  // `known` tells whether a user key already has albums (a first sign-in
  // naming such a key is not bound: see the file's comment). Called on a
  // connection's thread, with the phone book's lock held; it must return
  // quickly and not call back. Set before start(); null: no user key has
  // albums.
  void set_user_known(std::function<bool(const std::string& user)> known) { user_known_ = std::move(known); }

  // Reads `path` and watches it: a change is taken up within a second, and
  // what was counted is written to it every few seconds. UI thread.
  void start(const std::string& path);
  // Writes what is still counted and stops watching. UI thread.
  void stop();
  // Reads the file again now (after this program changed it).
  void reload();

  bool shared_enabled();
  // The list as the server knows it, with what it counted and not yet wrote.
  PhoneList list();
  // The user keys that signed in with the shared code since start(), sorted.
  std::vector<std::string> shared_users();

  // proto::PhoneCodes; any thread.
  Match match(const char* code, const char* user, uint32_t peer, int conn) override;
  void shared_signed_in(int conn, const char* user) override;
  bool serving_get(int conn, uint64_t phone) override;
  void released(int conn) override;

  // The phone the connection `conn` signed in with: its id, or 0 for the
  // shared code or a connection not signed in. Any thread.
  uint64_t phone_of(int conn);
  // Counts a file of `bytes` bytes received from the phone `id` (written to
  // phones.json with the next flush). Any thread.
  void count_received(uint64_t id, int64_t bytes);

 private:
  struct Counted {
    int64_t last_seen = 0;
    std::string address;
    int64_t files = 0;
    int64_t bytes = 0;
  };

  void watch();
  // REQUIRES: lock_ held. Takes `fresh` as the list; ends the connections and
  // GET trust of every code it no longer accepts.
  void take_list(PhoneList fresh);
  void flush();
  bool file_changed();
  // REQUIRES: lock_ held. The unbound phone `found` signs in as `user`, a
  // user key that belongs to others: the question is recorded and told once.
  void ask_person(const Phone& found, const std::string& user, uint32_t peer);

  proto::PeerTrust& trust_;
  std::mutex lock_;
  std::string path_;
  PhoneList list_;
  std::map<uint64_t, Counted> counted_;                    // not yet written
  std::map<int, uint64_t> conns_;                          // signed-in connection -> phone (0: the shared code)
  std::set<uint64_t> old_code_told_;                       // phones whose old code was reported
  std::set<std::string> old_shared_told_;                  // users whose old shared code was reported
  std::set<uint64_t> other_user_told_;                     // phones whose code came with another user key
  std::set<std::pair<uint64_t, std::string>> asked_told_;  // questions written to the log
  std::function<bool(const std::string&)> user_known_;
  std::set<std::string> shared_users_;  // users signed in with the shared code
  std::string file_stamp_;              // identity of the file last read or written
  std::string summary_;                 // the last "phone codes: ..." line
  std::thread watcher_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tavri::host
