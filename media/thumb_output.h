#pragma once
// The output file of one thumbnail job: a hidden ".thumb-XXXXXX.jpg" in the
// folder of the final name, renamed over the final name only when complete,
// so nobody ever reads half a thumbnail. The folder is held by its
// descriptor: the temporary is made, renamed and removed in that folder even
// when its name has been swapped for a link meanwhile. No Qt here. Any
// thread; one object per job.

#include <string>

#include "base/owners.h"

namespace tavri::media {

class ThumbOutput {
 public:
  ThumbOutput() = default;
  // Removes the temporary unless commit() handed it over.
  ~ThumbOutput();
  ThumbOutput(const ThumbOutput&) = delete;
  ThumbOutput& operator=(const ThumbOutput&) = delete;

  // Creates the temporary (mode 0644, opened read-write, close-on-exec, never
  // through a link) with openat(2) in the folder open at `folder_fd` (kept
  // open by a copy of the descriptor; `folder_shown` names it in log lines).
  // 0, or -1 (logged) when the file cannot be created.
  int create(int folder_fd, const std::string& folder_shown);
  // The open temporary; -1 before create().
  int fd() const { return fd_.get(); }
  // The temporary's name in its folder.
  const std::string& name() const { return name_; }

  // Renames the temporary over `final_name` (a name in the same folder) when
  // it holds at least one byte. 0, or -1 (logged; the temporary is removed,
  // `final_name` keeps what it had).
  int commit(const char* final_name);

 private:
  base::UniqueFd folder_;
  base::UniqueFd fd_;
  std::string name_;
  std::string shown_;
  bool kept_ = false;
};

}  // namespace tavri::media
