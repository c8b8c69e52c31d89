#pragma once
// Owners of the system handles the server units hold: each one releases its
// handle when it goes out of scope, so every early return closes what it
// opened. Header only; usable from every library (no Qt, no state).

#include <dirent.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace tavri::base {

// A file descriptor; -1 holds nothing. Move-only. The destructor closes the
// descriptor and ignores close(2)'s result: call close() where that matters.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership: the caller closes the returned descriptor.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports close(2)'s result: 0, or -1 with errno set.
  // Holding nothing gives 0.
  int close() noexcept {
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const noexcept { closedir(d); }
};
// An open folder stream (opendir(3)); null holds nothing.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};
// An open FILE*; null holds nothing. Use fclose(f.release()) where the
// result of the close matters (a file being written).
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// posix_spawn(3) file actions and attributes, destroyed with their owner.
// `ok` is false when the init call failed (nothing to destroy; do not spawn).
struct SpawnActions {
  posix_spawn_file_actions_t a;
  bool ok;
  SpawnActions() : ok(posix_spawn_file_actions_init(&a) == 0) {}
  ~SpawnActions() {
    if (ok) posix_spawn_file_actions_destroy(&a);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t a;
  bool ok;
  SpawnAttr() : ok(posix_spawnattr_init(&a) == 0) {}
  ~SpawnAttr() {
    if (ok) posix_spawnattr_destroy(&a);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

}  // namespace tavri::base
