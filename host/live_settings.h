#pragma once
// How a change of the settings in cfg.txt (the album root, the check period,
// the second copy's DEST and limit), made by another program or a one-shot
// command, reaches a running program, and how that command learns whether it
// did. The running program (Session, from start to stop) looks at cfg.txt
// every kFollowMs, takes up what changed and then writes what it runs with
// into settings-applied.json in the application data folder:
//   {"pid":N,"program":"tavri-server","applied":{...},"tried":{...},"problem":"..."}
// "tried" is what it read from cfg.txt, "applied" what it runs with (they
// differ when a setting could not be taken up: "problem" says why). A
// one-shot command that changed cfg.txt waits a few seconds for such a file
// of a live process whose "applied" matches what it wrote. The file is
// removed when that program stops. Any thread.

#include <string>

#include "host/config.h"

namespace tavri::host {

// How often a running program looks at cfg.txt.
constexpr int kFollowMs = 500;

// settings-applied.json in the application data folder.
std::string settings_ack_path();

// The identity of a file as it is now (inode, size, modification time):
// changes whenever it is rewritten. "none" when it is missing.
std::string file_stamp(const std::string& path);

// Replaces settings_ack_path() with this process's acknowledgement of having
// read `tried` and running with `applied` (`problem` empty when they match).
// 0 or -1.
int write_settings_ack(const Config::Live& applied, const Config::Live& tried, const std::string& problem);
// Removes settings_ack_path() when it is this process's.
void remove_settings_ack();

struct TakeUp {
  enum class State {
    kTakenUp,     // a running program runs with the wanted settings
    kNotTakenUp,  // it runs, but did not take them up (`problem`, or no answer in time)
    kNoServer,    // no running program follows cfg.txt
  };
  State state = State::kNoServer;
  std::string program;  // the running program's name ("tavri-server", "tavri-assistant")
  std::string problem;
};

// Waits up to `wait_ms` for a running program other than this process to
// acknowledge `wanted` (settings_ack_path). Blocks; never waits when no live
// program has written the file.
TakeUp wait_for_take_up(const Config::Live& wanted, int wait_ms);

// "the running tavri-server took it up", "no tavri-server is running; it
// applies at the next start", "the running tavri-server did not take it up:
// <problem>".
std::string take_up_text(const TakeUp& answer);

}  // namespace tavri::host
