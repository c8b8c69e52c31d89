#pragma once
// The output file of one thumbnail job: a hidden ".thumb-XXXXXX.jpg" in the
// folder of the final name, renamed over the final name only when complete,
// so nobody ever reads half a thumbnail. No Qt here. Any thread; one object
// per job.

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

  // Creates the temporary (mode 0644, opened read-write, close-on-exec) in the
  // folder of `dst` ("." when `dst` has no '/'). 0, or -1 (logged) when the
  // path is too long, the folder is a symbolic link or the file cannot be
  // created.
  int create(const char* dst);
  // The open temporary; -1 before create() or after close_fd().
  int fd() const { return fd_.get(); }
  // Closes the descriptor; the file stays until commit() or destruction.
  void close_fd() { fd_.reset(); }
  // The temporary's full path and its name alone.
  const std::string& path() const { return path_; }
  std::string name() const;
  // The folder the temporary (and the final name) is in.
  const std::string& folder() const { return folder_; }

  // Renames the temporary over `dst` when it holds at least one byte. 0, or
  // -1 (logged; the temporary is removed, `dst` keeps what it had).
  int commit(const char* dst);

 private:
  base::UniqueFd fd_;
  std::string path_;
  std::string folder_;
  bool kept_ = false;
};

}  // namespace tavri::media
