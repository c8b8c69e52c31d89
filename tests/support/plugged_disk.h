#pragma once
// A disk a test plugs in and out: a small tmpfs that holds the files, shown
// at a mount point by a bind mount that connect() makes and disconnect()
// takes away, in a mount namespace of the test process's own (so nothing is
// seen outside it, and the servers the test starts share it).
//
// A test executable registers PrivateMounts once, before any thread:
//   ::testing::Environment* const g_env =
//       ::testing::AddGlobalTestEnvironment(new PrivateMounts);
// and skips when private_mounts() is false (not root, no namespaces).

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

// True once PrivateMounts made the namespace.
inline bool& private_mounts() {
  static bool made = false;
  return made;
}

class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override {
    private_mounts() = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
};

class PluggedDisk {
 public:
  // Makes `disk` and `mount_point` (when missing) and a 16 MiB tmpfs at
  // `disk`, not yet connected.
  PluggedDisk(const std::string& disk, const std::string& mount_point) : disk_(disk), at_(mount_point) {
    ::mkdir(disk.c_str(), 0755);
    ::mkdir(mount_point.c_str(), 0755);
    made_ = private_mounts() && ::mount("tavri-disk", disk.c_str(), "tmpfs", 0, "size=16m") == 0;
  }
  ~PluggedDisk() {
    disconnect();
    if (made_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  PluggedDisk(const PluggedDisk&) = delete;
  PluggedDisk& operator=(const PluggedDisk&) = delete;

  bool made() const { return made_; }
  bool connect() {
    connected_ = ::mount(disk_.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    return connected_;
  }
  bool disconnect() {
    if (!connected_) return true;
    connected_ = ::umount2(at_.c_str(), 0) != 0;
    return !connected_;
  }

 private:
  std::string disk_;
  std::string at_;
  bool made_ = false;
  bool connected_ = false;
};
