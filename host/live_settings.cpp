/*
 * Carries the answer to a settings change from one process to another through a small JSON file.
 * The process that applies settings writes its pid, its program name, the settings in force, the
 * settings it last tried and any problem; another process polls the file until the settings it
 * wants are in force, are reported as failed, or time runs out. An answer counts only while its
 * writer still runs under the recorded name, so a file left behind by a stopped process is
 * ignored.
 */
#include "host/live_settings.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "host/app_paths.h"

namespace tavri::host {

namespace {

// The deadline is checked before this pause, so a wait can overrun by about this much.
constexpr int kLookEveryMs = 100;

nlohmann::json json_of_live(const Config::Live& l) {
  return {{"root", l.root},
          {"copy_to", l.copy_to},
          {"copy_bwlimit", l.copy_bwlimit},
          {"check_every_days", l.check_every_days}};
}

// A missing or non-string text reads as empty, but without an integer check_every_days the whole
// object is refused, with the texts in *out already overwritten.
bool live_of_json(const nlohmann::json& j, Config::Live* out) {
  if (!j.is_object()) return false;
  auto text = [&j](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out->root = text("root");
  out->copy_to = text("copy_to");
  out->copy_bwlimit = text("copy_bwlimit");
  auto days = j.find("check_every_days");
  if (days == j.end() || !days->is_number_integer()) return false;
  out->check_every_days = days->get<int>();
  return true;
}

// An unreadable file gives an empty string, which read_ack() and alive() both turn into false.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// This program's name as the system knows it ("tavri-server").
std::string own_program() {
  // Linux cuts this name to 15 characters; alive() reads the same kind of entry, so longer names
  // still match.
  std::string name = read_text("/proc/self/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

// True while `pid` is a live program of ours (not a reused pid of another).
bool alive(pid_t pid, const std::string& program) {
  // Signal 0 only probes. EPERM means the process exists under another user, and a pid of 0 or
  // less would address process groups.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return !program.empty() && comm == program;
}

struct Ack {
  pid_t pid = 0;
  std::string program;
  Config::Live applied;
  Config::Live tried;
  std::string problem;
};

bool read_ack(Ack* out) {
  // With exceptions off, malformed text yields a discarded value, which is not an object.
  const nlohmann::json j = nlohmann::json::parse(read_text(settings_ack_path()), nullptr, false);
  if (!j.is_object()) return false;
  auto pid = j.find("pid");
  auto program = j.find("program");
  auto problem = j.find("problem");
  if (pid == j.end() || !pid->is_number_integer() || program == j.end() || !program->is_string()) return false;
  out->pid = static_cast<pid_t>(pid->get<int64_t>());
  out->program = program->get<std::string>();
  out->problem = problem != j.end() && problem->is_string() ? problem->get<std::string>() : std::string();
  // Both keys are checked first because indexing a const object by a missing key is undefined.
  return j.contains("applied") && j.contains("tried") && live_of_json(j["applied"], &out->applied) &&
         live_of_json(j["tried"], &out->tried);
}

}  // namespace

std::string settings_ack_path() { return app_data_path("settings-applied.json"); }

// Inode 12, 340 bytes, modified at 900 s and 5 ns gives "12:340:900.5"; replacing the file by
// another changes the inode even at equal size.
std::string file_stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "none";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

int write_settings_ack(const Config::Live& applied, const Config::Live& tried, const std::string& problem) {
  nlohmann::json j = {{"pid", static_cast<int64_t>(::getpid())},
                      {"program", own_program()},
                      {"applied", json_of_live(applied)},
                      {"tried", json_of_live(tried)},
                      {"problem", problem}};
  // By default dump() throws on invalid UTF-8, which a path may hold; here such bytes are
  // replaced.
  return base::fs::write_file_atomic(settings_ack_path(),
                                     j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0644);
}

void remove_settings_ack() {
  Ack ack;
  // Another process may have written its own answer since, and that one must stay.
  if (read_ack(&ack) && ack.pid == ::getpid()) ::unlink(settings_ack_path().c_str());
}

TakeUp wait_for_take_up(const Config::Live& wanted, int wait_ms) {
  TakeUp out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    Ack ack;
    // The caller's own answer does not count. A program name kept from an earlier round shows that
    // a server was there and has gone.
    if (!read_ack(&ack) || ack.pid == ::getpid() || !alive(ack.pid, ack.program)) {
      if (out.program.empty()) return out;
      // The program that answered before has stopped meanwhile.
      out.state = TakeUp::State::kNoServer;
      return out;
    }
    out.program = ack.program;
    if (ack.applied == wanted) {
      out.state = TakeUp::State::kTakenUp;
      out.problem.clear();
      return out;
    }
    out.state = TakeUp::State::kNotTakenUp;
    // A problem with other settings is ignored, since the wanted ones may not have been tried yet.
    if (ack.tried == wanted && !ack.problem.empty()) {
      out.problem = ack.problem;
      return out;
    }
    // Tested after the look, so a wait of 0 still reads the file once.
    if (std::chrono::steady_clock::now() >= until) {
      out.problem = "it did not answer within " + std::to_string(wait_ms / 1000) + " s";
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kLookEveryMs));
  }
}

std::string take_up_text(const TakeUp& answer) {
  const std::string program = answer.program.empty() ? "tavri-server" : answer.program;
  switch (answer.state) {
    case TakeUp::State::kTakenUp:
      return "the running " + program + " took it up";
    case TakeUp::State::kNotTakenUp:
      return "the running " + program + " did not take it up: " + answer.problem;
    case TakeUp::State::kNoServer:
      break;
  }
  return "no " + program + " is running; it applies at the next start";
}

}  // namespace tavri::host
