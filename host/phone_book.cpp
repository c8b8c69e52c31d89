/*
 * Keeps the phones' pairing codes in a JSON file that several programs may change, and answers
 * sign-ins from a copy in memory. Changes go through update_phones, which loads, edits and
 * rewrites the file under a file lock. A PhoneBook polls the file's stamp and hands a changed list
 * to take_list, which cuts the connections of codes that ended. Sign-ins and received files are
 * counted in memory until flush adds them to the file. One mutex guards the copy, the counters and
 * the connection table.
 */
#include "host/phone_book.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/bounded_copy.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/net.h"
#include "base/owners.h"
#include "host/app_paths.h"
#include "host/pairing_token.h"
#include "protocol/connection.h"
#include "protocol/peer_trust.h"

namespace tavri::host {

namespace {

using json = nlohmann::json;

constexpr size_t kMaxOldShared = 16;
// A label the window accepts, in bytes (the list shows it on one line).
constexpr size_t kMaxLabel = 64;
// Users remembered as signing in with the shared code (a bound on the memory
// that unknown user keys can take).
constexpr size_t kMaxSharedUsers = 256;
constexpr int kPollMs = 250;
constexpr int64_t kFlushMs = 2000;

bool same_code(const std::string& a, const char* b) { return base::bounded::same_secret(a.data(), a.size(), b); }

json to_json(const PhoneList& l) {
  json phones = json::array();
  for (const Phone& p : l.phones) {
    phones.push_back({{"id", p.id},
                      {"label", p.label},
                      {"code", p.code},
                      {"user", p.user},
                      {"paired_on", p.paired_on},
                      {"last_seen", p.last_seen},
                      {"last_address", p.last_address},
                      {"files", p.files},
                      {"bytes", p.bytes},
                      {"forgotten", p.forgotten},
                      {"asks_user", p.asks_user},
                      {"asked_on", p.asked_on},
                      {"asked_from", p.asked_from}});
  }
  return {{"shared_code", l.shared_code}, {"next_id", l.next_id}, {"phones", phones}, {"old_shared", l.old_shared}};
}

// The list is built in a local and assigned at the end, so a failure leaves *out empty, not half
// filled. Optional fields have defaults; a missing id or code throws and becomes -1.
int from_json(const std::string& text, PhoneList* out) {
  *out = PhoneList();
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return -1;
  try {
    PhoneList l;
    l.shared_code = j.value("shared_code", true);
    l.next_id = j.value("next_id", static_cast<uint64_t>(1));
    for (const json& e : j.value("phones", json::array())) {
      Phone p;
      p.id = e.at("id").get<uint64_t>();
      p.label = e.value("label", std::string());
      p.code = e.at("code").get<std::string>();
      p.user = e.value("user", std::string());
      p.paired_on = e.value("paired_on", static_cast<int64_t>(0));
      p.last_seen = e.value("last_seen", static_cast<int64_t>(0));
      p.last_address = e.value("last_address", std::string());
      p.files = e.value("files", static_cast<int64_t>(0));
      p.bytes = e.value("bytes", static_cast<int64_t>(0));
      p.forgotten = e.value("forgotten", false);
      p.asks_user = e.value("asks_user", std::string());
      p.asked_on = e.value("asked_on", static_cast<int64_t>(0));
      p.asked_from = e.value("asked_from", std::string());
      // One bad phone entry rejects the whole file, whereas a bad old shared code below is merely
      // skipped.
      if (!token_is_valid(p.code) || p.id == 0) return -1;
      // Ids must not be reused, so next_id is pushed past each id found: with next_id 3 and a
      // phone 5 it becomes 6.
      if (p.id >= l.next_id) l.next_id = p.id + 1;
      l.phones.push_back(p);
    }
    for (const json& c : j.value("old_shared", json::array())) {
      std::string code = c.get<std::string>();
      if (token_is_valid(code)) l.old_shared.push_back(code);
    }
    *out = l;
    return 0;
  } catch (const json::exception&) {
    return -1;
  }
}

// The file's identity: a rewrite (a rename over it) changes the inode.
std::string stamp_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "none";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

int64_t now_s() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

std::string phones_path() { return app_data_path("phones.json"); }

int load_phones(const std::string& path, PhoneList* out) {
  *out = PhoneList();
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // No file yet counts as an empty list and as success. Other open errors are failures, so
  // update_phones does not write a fresh list over a file it could not read.
  if (!fd.valid()) return errno == ENOENT ? 0 : -1;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return from_json(text, out);
}

int update_phones(const std::string& path, const std::function<bool(PhoneList&)>& change, PhoneList* after) {
  // The lock file serialises every change, by this process or another one
  // (the window, a running server, a tavri-server command).
  const std::string lock_path = path + ".lock";
  // A separate file is locked because the atomic write puts a new file in place of path, and a
  // lock on the old one would not hold off others. Closing the descriptor releases it. change must
  // not call update_phones on the same path: the second flock would wait for the first.
  base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return -1;
  int rc;
  do {
    rc = ::flock(lock.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return -1;
  // The list is loaded only once the lock is held, so change sees the latest one. When change
  // returns false the write is skipped, yet the call succeeds and fills after.
  PhoneList l;
  if (load_phones(path, &l) != 0) return -1;
  if (change(l)) {
    if (base::fs::write_file_atomic(path, to_json(l).dump(2), 0600) != 0) return -1;
  }
  if (after != nullptr) *after = l;
  return 0;
}

// Draws until a code differs from the shared code and from the codes on file, forgotten ones
// included, since match tells phones apart by code alone. *added is filled before the file is
// written, so it counts only when the answer is 0.
int add_phone(const std::string& path, const std::string& label, const std::string& shared, Phone* added,
              const std::string& user) {
  bool drawn = false;
  int rc = update_phones(path, [&](PhoneList& l) {
    std::string code;
    for (int tries = 0; tries < 64 && !drawn; ++tries) {
      code = draw_pairing_code();
      if (!token_is_valid(code) || code == shared) continue;
      bool taken = false;
      for (const Phone& p : l.phones) taken = taken || p.code == code;
      for (const std::string& c : l.old_shared) taken = taken || c == code;
      drawn = !taken;
    }
    if (!drawn) return false;
    Phone p;
    p.id = l.next_id++;
    p.label = label.empty() ? "Phone " + std::to_string(p.id) : label;
    p.code = code;
    p.user = user;
    p.paired_on = now_s();
    l.phones.push_back(p);
    *added = p;
    return true;
  });
  return rc == 0 && drawn ? 0 : -1;
}

int forget_phone(const std::string& path, const std::string& which) {
  int ended = 0;
  int rc = update_phones(path, [&](PhoneList& l) {
    for (Phone& p : l.phones) {
      if (p.forgotten || (p.label != which && p.user != which)) continue;
      // The entry stays in the list, so match still knows the code and can answer kOld.
      p.forgotten = true;
      ended++;
    }
    return ended > 0;
  });
  return rc == 0 ? ended : -1;
}

int forget_phone_id(const std::string& path, uint64_t id) {
  int ended = 0;
  int rc = update_phones(path, [&](PhoneList& l) {
    for (Phone& p : l.phones) {
      if (p.id != id || p.forgotten) continue;
      p.forgotten = true;
      ended = 1;
    }
    return ended > 0;
  });
  return rc == 0 ? ended : -1;
}

namespace {

// Answers the questions `pick` chooses: allowed, the code is bound to the
// user key it asked for; refused, it ends.
int answer_questions(const std::string& path, const std::function<bool(const Phone&)>& pick, bool allow) {
  int answered = 0;
  int rc = update_phones(path, [&](PhoneList& l) {
    for (Phone& p : l.phones) {
      // A question is open only while the code is neither ended nor bound, so a second answer
      // finds nothing and returns 0.
      if (p.forgotten || p.asks_user.empty() || !p.user.empty() || !pick(p)) continue;
      if (allow) {
        p.user = p.asks_user;
      } else {
        p.forgotten = true;
      }
      p.asks_user.clear();
      answered++;
    }
    return answered > 0;
  });
  return rc == 0 ? answered : -1;
}

}  // namespace

int allow_phone(const std::string& path, const std::string& which) {
  return answer_questions(
      path, [&](const Phone& p) { return p.label == which; }, true);
}

int allow_phone_id(const std::string& path, uint64_t id) {
  return answer_questions(
      path, [&](const Phone& p) { return p.id == id; }, true);
}

int refuse_phone(const std::string& path, const std::string& which) {
  return answer_questions(
      path, [&](const Phone& p) { return p.label == which; }, false);
}

int refuse_phone_id(const std::string& path, uint64_t id) {
  return answer_questions(
      path, [&](const Phone& p) { return p.id == id; }, false);
}

std::vector<PhoneQuestion> phone_questions(const PhoneList& list) {
  std::vector<PhoneQuestion> out;
  for (const Phone& p : list.phones) {
    if (p.forgotten || p.asks_user.empty() || !p.user.empty()) continue;
    PhoneQuestion q;
    q.id = p.id;
    q.label = p.label;
    q.user = p.asks_user;
    q.known_as = user_label(list, p.asks_user);
    out.push_back(q);
  }
  return out;
}

std::string question_text(const PhoneQuestion& q) {
  const std::string user = base::log::Peer(q.user.c_str()).c_str();
  const std::string known = base::log::Peer(q.known_as.c_str()).c_str();
  const std::string label = base::log::Peer(q.label.c_str()).c_str();
  std::string text = "A new phone signs in as " + user;
  // user_label gives back the key when no labelled phone carries it. A user with a phone labelled
  // Tablet reads "who is already paired as Tablet", one without reads "who already has albums
  // here".
  text += q.known_as == q.user ? ", who already has albums here" : ", who is already paired as " + known;
  return text + ": is it hers? (the code of " + label + ")";
}

// Labels of phones in use are joined, as in "Phone 1, Phone 3"; without one, the last forgotten
// label in the list is taken, and failing that the key itself.
std::string user_label(const PhoneList& list, const std::string& user) {
  std::string in_use;
  std::string forgotten;
  for (const Phone& p : list.phones) {
    if (user.empty() || p.user != user || p.label.empty()) continue;
    if (p.forgotten) {
      forgotten = p.label;
    } else {
      in_use += (in_use.empty() ? "" : ", ") + p.label;
    }
  }
  if (!in_use.empty()) return in_use;
  return forgotten.empty() ? user : forgotten;
}

int rename_phone(const std::string& path, uint64_t id, const std::string& label) {
  if (label.empty() || label.size() > kMaxLabel) return 1;
  // -1 stands until the id is found, so an unknown id fails. A label held by another phone in use
  // gives 1, but a forgotten phone's label may be taken again. An unchanged label gives 0 without
  // a write.
  int answer = -1;
  int rc = update_phones(path, [&](PhoneList& l) {
    Phone* found = nullptr;
    for (Phone& p : l.phones) {
      if (p.id == id) found = &p;
      if (p.id != id && !p.forgotten && p.label == label) answer = 1;
    }
    if (found == nullptr || answer == 1) return false;
    answer = 0;
    if (found->label == label) return false;
    found->label = label;
    return true;
  });
  return rc == 0 ? answer : -1;
}

int set_shared_code(const std::string& path, bool on) {
  return update_phones(path, [&](PhoneList& l) {
    if (l.shared_code == on) return false;
    l.shared_code = on;
    return true;
  });
}

int remember_old_shared(const std::string& path, const std::string& code) {
  if (!token_is_valid(code)) return -1;
  return update_phones(path, [&](PhoneList& l) {
    for (const std::string& c : l.old_shared) {
      if (c == code) return false;
    }
    l.old_shared.push_back(code);
    if (l.old_shared.size() > kMaxOldShared) l.old_shared.erase(l.old_shared.begin());
    return true;
  });
}

PhoneBook::PhoneBook(proto::PeerTrust& trust) : trust_(trust) {}

PhoneBook::~PhoneBook() { stop(); }

void PhoneBook::start(const std::string& path) {
  {
    std::lock_guard<std::mutex> g(lock_);
    path_ = path;
  }
  // The file is read before the watcher starts, so a readable list is in place when start returns.
  // A second call with the watcher running only changes the path and reloads.
  reload();
  if (watcher_.joinable()) return;
  stopping_ = false;
  watcher_ = std::thread([this] { watch(); });
}

void PhoneBook::stop() {
  stopping_ = true;
  // The watcher is joined before the last flush so that counts since its previous one can reach
  // the file; joining may take a poll interval or longer.
  if (watcher_.joinable()) watcher_.join();
  flush();
}

void PhoneBook::watch() {
  auto last_flush = std::chrono::steady_clock::now();
  while (!stopping_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    if (file_changed()) reload();
    auto now = std::chrono::steady_clock::now();
    if (now - last_flush >= std::chrono::milliseconds(kFlushMs)) {
      flush();
      last_flush = now;
    }
  }
}

bool PhoneBook::file_changed() {
  std::lock_guard<std::mutex> g(lock_);
  return !path_.empty() && stamp_of(path_) != file_stamp_;
}

void PhoneBook::reload() {
  std::string path;
  {
    std::lock_guard<std::mutex> g(lock_);
    path = path_;
  }
  if (path.empty()) return;
  PhoneList fresh;
  // The stamp is taken before the file is read: if the file is rewritten in between, the stored
  // stamp no longer matches and the next poll loads it again.
  const std::string stamp = stamp_of(path);
  if (load_phones(path, &fresh) != 0) {
    base::log::warning("phones.json cannot be read; the phone codes stay as they were");
    std::lock_guard<std::mutex> g(lock_);
    // Keeping the stamp of an unreadable file makes the warning appear once per rewrite rather
    // than at each poll.
    file_stamp_ = stamp;
    return;
  }
  std::lock_guard<std::mutex> g(lock_);
  file_stamp_ = stamp;
  take_list(std::move(fresh));
}

// Expects lock_ to be held. A phone has ended when its id is gone, is forgotten or carries another
// code; id 0 stands for the shared code. With phones 1 and 2 in use and 2 forgotten in fresh,
// ended is {2}: its sockets are shut down and its trust is dropped, while phone 1 goes on.
void PhoneBook::take_list(PhoneList fresh) {
  std::set<uint64_t> ended;
  for (const Phone& old : list_.phones) {
    if (old.forgotten) continue;
    bool still = false;
    for (const Phone& p : fresh.phones) still = still || (p.id == old.id && !p.forgotten && p.code == old.code);
    if (!still) ended.insert(old.id);
  }
  if (list_.shared_code && !fresh.shared_code) ended.insert(0);
  // Ended at once: every connection signed in with such a code (an upload in
  // progress is discarded by its loop) and the GET trust it gave.
  for (const auto& c : conns_) {
    if (ended.count(c.second) != 0) ::shutdown(c.first, SHUT_RDWR);
  }
  for (uint64_t id : ended) trust_.forget_phone(id);
  int in_use = 0;
  int forgotten = 0;
  for (const Phone& p : fresh.phones) (p.forgotten ? forgotten : in_use)++;
  list_ = std::move(fresh);
  char summary[96];
  base::bounded::format(summary, sizeof summary, "phone codes: %d in use, %d ended, shared code %s", in_use, forgotten,
                        list_.shared_code ? "on" : "off");
  if (summary_ != summary) base::log::info("%s", summary);
  summary_ = summary;
}

void PhoneBook::flush() {
  std::map<uint64_t, Counted> counted;
  std::string path;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (counted_.empty() || path_.empty()) return;
    // The counters are moved out so that the lock is free during the file work; sign-ins counted
    // meanwhile collect in the emptied map.
    counted.swap(counted_);
    path = path_;
  }
  PhoneList after;
  int rc = update_phones(
      path,
      [&](PhoneList& l) {
        for (Phone& p : l.phones) {
          auto it = counted.find(p.id);
          if (it == counted.end()) continue;
          // Time and address move together and only forward, while files and bytes are added to
          // what the file holds. Counts for an id no longer in the file are dropped.
          if (it->second.last_seen > p.last_seen) {
            p.last_seen = it->second.last_seen;
            p.last_address = it->second.address;
          }
          p.files += it->second.files;
          p.bytes += it->second.bytes;
        }
        return true;
      },
      &after);
  std::lock_guard<std::mutex> g(lock_);
  if (rc != 0) {
    // Kept for the next try.
    for (auto& c : counted) {
      // Added, not assigned, because new counts may have arrived since the swap: 3 files put back
      // onto 1 make 4.
      Counted& mine = counted_[c.first];
      mine.files += c.second.files;
      mine.bytes += c.second.bytes;
      if (c.second.last_seen > mine.last_seen) {
        mine.last_seen = c.second.last_seen;
        mine.address = c.second.address;
      }
    }
    return;
  }
  file_stamp_ = stamp_of(path);
  take_list(std::move(after));
}

bool PhoneBook::shared_enabled() {
  std::lock_guard<std::mutex> g(lock_);
  return list_.shared_code;
}

PhoneList PhoneBook::list() {
  std::lock_guard<std::mutex> g(lock_);
  PhoneList l = list_;
  for (Phone& p : l.phones) {
    auto it = counted_.find(p.id);
    if (it == counted_.end()) continue;
    if (it->second.last_seen > p.last_seen) {
      p.last_seen = it->second.last_seen;
      p.last_address = it->second.address;
    }
    p.files += it->second.files;
    p.bytes += it->second.bytes;
  }
  return l;
}

// Decides a sign-in in steps: an unknown code is checked against the old shared ones, a forgotten
// one answers kOld, an unbound one is bound to the user key or put to the person, and a bound one
// must come with its own key or none. lock_ is held throughout, file work included, so sign-ins
// are decided one at a time.
proto::PhoneCodes::Match PhoneBook::match(const char* code, const char* user, uint32_t peer, int conn) {
  Match m;
  if (code == nullptr) return m;
  if (user == nullptr) user = "";
  std::lock_guard<std::mutex> g(lock_);
  // Every code is compared, whichever matches.
  Phone* found = nullptr;
  for (Phone& p : list_.phones) {
    // same_code stands first so that && cannot skip the comparison once a match is found; the loop
    // over the old codes does the same.
    if (same_code(p.code, code) && found == nullptr) found = &p;
  }
  bool old_shared = false;
  for (const std::string& c : list_.old_shared) old_shared = same_code(c, code) || old_shared;

  if (found == nullptr) {
    if (!old_shared) return m;
    m.result = proto::CodeCheck::kOld;
    // Told once per user key, so a phone that keeps retrying does not fill the log; an empty key
    // reads "a's phone".
    if (old_shared_told_.insert(user).second) {
      base::log::info("%s's phone uses an old pairing code: scan the new one",
                      base::log::Peer(user[0] ? user : "a").c_str());
    }
    return m;
  }
  if (found->forgotten) {
    m.result = proto::CodeCheck::kOld;
    if (old_code_told_.insert(found->id).second) {
      const std::string who = !found->user.empty() ? found->user : found->label;
      base::log::info("%s's phone uses an old pairing code: scan the new one", base::log::Peer(who.c_str()).c_str());
    }
    return m;
  }
  if (found->user.empty()) {
    if (user[0] == '\0') {
      m.result = proto::CodeCheck::kRefused;
      return m;
    }
    // A user key belongs to the phones paired for it: a new code naming one
    // that has albums or another phone's code waits for the person.
    bool taken = user_known_ && user_known_(user);
    // Forgotten phones count too, so a user whose only phone was ended is not bound to a new code
    // without a question.
    for (const Phone& p : list_.phones) taken = taken || (p.id != found->id && p.user == user);
    if (taken) {
      ask_person(*found, user, peer);
      m.result = proto::CodeCheck::kRefused;
      return m;
    }
    // The first sign-in binds the code, on the file as it is on disk (another
    // program may have bound or ended it since it was read).
    const uint64_t id = found->id;
    const std::string bound_to = user;
    // bound stays false when the code was bound or ended on disk meanwhile. That is no error: the
    // entry is looked up again in the new list and judged by the checks below.
    bool bound = false;
    PhoneList after;
    int rc = update_phones(
        path_,
        [&](PhoneList& l) {
          for (Phone& p : l.phones) {
            if (p.id != id || p.forgotten || !p.user.empty()) continue;
            p.user = bound_to;
            p.asks_user.clear();
            bound = true;
          }
          return bound;
        },
        &after);
    if (rc != 0) {
      base::log::warning("phones.json cannot be written: the phone code is not bound");
      m.result = proto::CodeCheck::kRefused;
      return m;
    }
    file_stamp_ = stamp_of(path_);
    take_list(std::move(after));
    // take_list has replaced list_, so the old pointer is dead and the phone is found again by id.
    found = nullptr;
    for (Phone& p : list_.phones) {
      if (p.id == id) found = &p;
    }
    if (found == nullptr || found->forgotten) {
      m.result = found == nullptr ? proto::CodeCheck::kWrong : proto::CodeCheck::kOld;
      return m;
    }
    if (bound) {
      base::log::info("phone %s is now bound to the user %s", base::log::Peer(found->label.c_str()).c_str(),
                      base::log::Peer(found->user.c_str()).c_str());
    }
  }
  // An empty key passes, since the bound code alone names the user. A code that another program
  // has just bound to someone else ends here as well.
  if (user[0] != '\0' && found->user != user) {
    m.result = proto::CodeCheck::kRefused;
    if (other_user_told_.insert(found->id).second) {
      base::log::info("the pairing code of phone %s (user %s) came with another user key: refused",
                      base::log::Peer(found->label.c_str()).c_str(), base::log::Peer(found->user.c_str()).c_str());
    }
    return m;
  }
  // A failed copy refuses before anything is recorded, so no sign-in goes on without its full user
  // key.
  if (base::bounded::copy(m.user, found->user.c_str()) < 0) {
    m.result = proto::CodeCheck::kRefused;
    return m;
  }
  m.result = proto::CodeCheck::kPhone;
  m.phone = found->id;
  conns_[conn] = found->id;
  Counted& c = counted_[found->id];
  c.last_seen = now_s();
  char ip[16] = "";
  base::net::format_ipv4(peer, ip, sizeof ip);
  c.address = ip;
  return m;
}

// Expects lock_ to be held. found refers into list_, which take_list replaces, so its id is copied
// first and found is not used after that call.
void PhoneBook::ask_person(const Phone& found, const std::string& user, uint32_t peer) {
  char ip[16] = "";
  base::net::format_ipv4(peer, ip, sizeof ip);
  const uint64_t id = found.id;
  // A repeated try with the same key leaves the file alone; another key replaces the question
  // still open.
  if (found.asks_user != user) {
    // Recorded on the file as it is on disk, for the window and tavri-server
    // to ask; a code bound or ended meanwhile is left as it is.
    PhoneList after;
    const int rc = update_phones(
        path_,
        [&](PhoneList& l) {
          bool changed = false;
          for (Phone& p : l.phones) {
            if (p.id != id || p.forgotten || !p.user.empty()) continue;
            p.asks_user = user;
            p.asked_on = now_s();
            p.asked_from = ip;
            changed = true;
          }
          return changed;
        },
        &after);
    if (rc != 0) {
      base::log::warning("phones.json cannot be written: the question about phone %s is not kept",
                         base::log::Peer(found.label.c_str()).c_str());
      return;
    }
    file_stamp_ = stamp_of(path_);
    take_list(std::move(after));
  }
  if (!asked_told_.insert({id, user}).second) return;
  for (const PhoneQuestion& q : phone_questions(list_)) {
    if (q.id != id) continue;
    base::log::info("%s: refused until the person answers (tavri-server --allow-phone or --refuse-phone %s)",
                    question_text(q).c_str(), base::log::Peer(q.label.c_str()).c_str());
  }
}

bool PhoneBook::serving_get(int conn, uint64_t phone) {
  std::lock_guard<std::mutex> g(lock_);
  // Phone 0 means the shared code, open while that is enabled; another id must name a phone still
  // in use. An open connection is entered in conns_ so that take_list can end it too.
  bool open = phone == 0 ? list_.shared_code : false;
  for (const Phone& p : list_.phones) open = open || (phone != 0 && p.id == phone && !p.forgotten);
  if (open) conns_[conn] = phone;
  return open;
}

void PhoneBook::shared_signed_in(int conn, const char* user) {
  std::lock_guard<std::mutex> g(lock_);
  conns_[conn] = 0;
  if (user != nullptr && *user != '\0' && shared_users_.size() < kMaxSharedUsers) shared_users_.insert(user);
}

std::vector<std::string> PhoneBook::shared_users() {
  std::lock_guard<std::mutex> g(lock_);
  return std::vector<std::string>(shared_users_.begin(), shared_users_.end());
}

void PhoneBook::released(int conn) {
  std::lock_guard<std::mutex> g(lock_);
  // Descriptor numbers are reused, so this must run before the number is free again: otherwise
  // take_list could shut down an unrelated connection.
  conns_.erase(conn);
}

uint64_t PhoneBook::phone_of(int conn) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = conns_.find(conn);
  // 0 covers both a shared-code sign-in and a connection that was not entered.
  return it != conns_.end() ? it->second : 0;
}

void PhoneBook::count_received(uint64_t id, int64_t bytes) {
  if (id == 0) return;
  std::lock_guard<std::mutex> g(lock_);
  Counted& c = counted_[id];
  c.files++;
  c.bytes += bytes;
}

}  // namespace tavri::host
