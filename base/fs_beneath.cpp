// Opening beneath a folder without following symbolic links: openat2(2) where
// the kernel has it, else a walk of one component at a time.

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/owners.h"

namespace tavri::base::fs {

namespace {

// Tells a link from a plain file after an open failed with ENOTDIR, which can mean either.
bool is_link_at(int dirfd, const char* name) {
  struct stat st;
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the last component `name` in the folder `dirfd`, never through a link.
int open_last(int dirfd, const char* name, int flags, mode_t mode) {
  // Without O_PATH, O_NOFOLLOW makes a link in the last place fail with ELOOP.
  int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    // O_DIRECTORY on a link says ENOTDIR; the kernel's way says ELOOP.
    if (errno == ENOTDIR && is_link_at(dirfd, name)) errno = ELOOP;
    return -1;
  }
  if ((flags & O_PATH) != 0) {
    // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing.
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
      close(fd);
      errno = ELOOP;
      return -1;
    }
  }
  return fd;
}

// The walk: every folder on the way opened with O_NOFOLLOW beneath the one
// above it; ".." goes back up the folders opened so far and never above
// `dirfd`.
int walk_beneath(int dirfd, const char* relpath, int flags, mode_t mode) {
  if (relpath == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (relpath[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  if (relpath[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  // Empty components are dropped, so "a//b" walks like "a/b". The checks above leave at least one
  // component, so an empty result can only mean that split caught an exception.
  std::vector<std::string> parts = split(relpath, "/", true);
  if (parts.empty()) {
    errno = ENOMEM;
    return -1;
  }
  const size_t len = std::strlen(relpath);
  // A trailing '/' names a folder, as the kernel reads it.
  if (relpath[len - 1] == '/' && (flags & O_CREAT) == 0) flags |= O_DIRECTORY;
  // Holds one open folder for each level below dirfd. here() is the deepest of them, or dirfd
  // itself, which belongs to the caller and is not closed here.
  std::vector<UniqueFd> chain;
  auto here = [&] { return chain.empty() ? dirfd : chain.back().get(); };
  // Stops before the last component, because only that one is opened with the caller's flags and
  // mode.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == ".") continue;
    // Going up drops the newest descriptor instead of looking up "..", so a folder moved during
    // the walk cannot lead outside. "a/../b" opens a, drops it and opens b in dirfd; a leading
    // ".." finds the chain empty and fails.
    if (part == "..") {
      if (chain.empty()) {
        errno = EXDEV;
        return -1;
      }
      chain.pop_back();
      continue;
    }
    // O_PATH needs no read permission on the folders along the way, just the right to search the
    // folder above each.
    int fd = openat(here(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOTDIR && is_link_at(here(), part.c_str())) errno = ELOOP;
      return -1;
    }
    chain.emplace_back(fd);
  }
  const std::string& last = parts.back();
  if (last == "..") {
    if (chain.empty()) {
      errno = EXDEV;
      return -1;
    }
    chain.pop_back();
    // After the step up, "." reopens the folder now reached with the caller's flags: "a/.." opens
    // dirfd's own folder.
    return open_last(here(), ".", flags, mode);
  }
  return open_last(here(), last.c_str(), flags, mode);
}

int kernel_beneath(int dirfd, const char* relpath, int flags, mode_t mode) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat ignores a mode it does not need, but openat2 fails with EINVAL when one is given
  // without O_CREAT or O_TMPFILE. O_TMPFILE contains the O_DIRECTORY bit, so it is compared whole;
  // a plain test for non-zero would also match O_DIRECTORY.
  how.mode = ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // EINTR is retried without limit, EAGAIN only while tries is below 16, so 17 EAGAIN answers in a
  // row end in -1.
  for (int tries = 0;; ++tries) {
    long fd = syscall(SYS_openat2, dirfd, relpath, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    // A rename elsewhere in the tree during a ".." lookup: the kernel asks
    // for another try.
    if (errno == EAGAIN && tries < 16) continue;
    return -1;
  }
}

// `path` minus `top` and the separators after it ("." for `top` itself), or
// null (errno set) when `path` is not `top` or below it.
const char* rest_of(const char* top, const char* path) {
  if (top == nullptr || path == nullptr || top[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  size_t n = std::strlen(top);
  while (n > 1 && top[n - 1] == '/') --n;
  // The prefix must end at a component border: with top "/data/store", the path "/data/store2/x"
  // has '2' at n and fails. A top of "/" is the exception, since there path[1] already starts the
  // first name. The comparison is by text alone; a ".." in the rest is left to the functions that
  // use it.
  if (std::strncmp(top, path, n) != 0 || (path[n] != '/' && path[n] != '\0' && !(n == 1 && top[0] == '/'))) {
    errno = EXDEV;
    return nullptr;
  }
  const char* rest = path + n;
  while (*rest == '/') ++rest;
  // With top "/data/", the path "/data//a/b" gives "a/b" and "/data" gives ".". The result points
  // into path and lives no longer than it.
  return *rest == '\0' ? "." : rest;
}

UniqueFd open_top(const char* top) { return UniqueFd(::open(top, O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// The folder that holds the entry `path` (beneath `top`), and the entry's
// name in `name`. Invalid (errno set) when `path` has no entry below `top`.
UniqueFd open_parent_under(const char* top, const char* path, std::string* name) {
  const char* rest = rest_of(top, path);
  if (rest == nullptr) return UniqueFd();
  // Trailing slashes go first, so that "a/b/" splits into folder "a" and name "b". A bare "b" has
  // folder ".", which is top itself.
  std::string r(rest);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  size_t slash = r.rfind('/');
  std::string folder = slash == std::string::npos ? "." : r.substr(0, slash);
  *name = slash == std::string::npos ? r : r.substr(slash + 1);
  // These name a folder already reached, not an entry in it that could be renamed, removed or
  // created.
  if (*name == "." || *name == ".." || name->empty()) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd t = open_top(top);
  if (!t.valid()) return UniqueFd();
  // An O_PATH descriptor is enough as the base of the renameat, unlinkat and openat calls made
  // with it.
  return UniqueFd(open_beneath(t.get(), folder.c_str(), O_PATH | O_DIRECTORY));
}

// The type of the entry `e` of the open folder `dir`: d_type, or lstat where
// the file system does not fill it in.
unsigned char type_of(DIR* dir, const struct dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st;
  if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

}  // namespace

bool openat2_usable() {
  // A cache of what the kernel answered, which is the same for the whole
  // process: asked once, with a size below the smallest open_how, which it
  // rejects before looking at any path; ENOSYS where it lacks openat2.
  static const bool usable = [] {
    const int saved = errno;
    const bool has = syscall(SYS_openat2, AT_FDCWD, "", nullptr, 0) != -1 || errno != ENOSYS;
    errno = saved;
    return has;
  }();
  return usable;
}

int open_beneath(int dirfd, const char* relpath, int flags, mode_t mode) {
  if (openat2_usable()) {
    int fd = kernel_beneath(dirfd, relpath, flags, mode);
    // ENOSYS after a yes: a seccomp filter set since then took openat2 away.
    if (fd >= 0 || errno != ENOSYS) return fd;
  }
  return walk_beneath(dirfd, relpath, flags, mode);
}

int open_under(const char* top, const char* path, int flags, mode_t mode) {
  const char* rest = rest_of(top, path);
  if (rest == nullptr) return -1;
  UniqueFd t = open_top(top);
  if (!t.valid()) return -1;
  return open_beneath(t.get(), rest, flags, mode);
}

int stat_under(const char* top, const char* path, struct stat* info) {
  if (info == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // O_PATH does not open the file's content, so this works without read permission and does not
  // block on a FIFO.
  UniqueFd fd(open_under(top, path, O_PATH));
  if (!fd.valid()) return -1;
  return fstat(fd.get(), info) == 0 ? 0 : -1;
}

bool is_folder_under(const char* top, const char* path) {
  struct stat st;
  return stat_under(top, path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file_under(const char* top, const char* path) {
  struct stat st;
  return stat_under(top, path, &st) == 0 && S_ISREG(st.st_mode);
}

int make_folders_under(const char* top, const char* path) {
  const char* rest = rest_of(top, path);
  if (rest == nullptr) return -1;
  UniqueFd here = open_top(top);
  // Only a missing top is created. Any other error, such as ENOTDIR for a plain file, is returned.
  if (!here.valid() && errno == ENOENT && make_folders(top) == 0) here = open_top(top);
  if (!here.valid()) return -1;
  for (const std::string& part : split(rest, "/", true)) {
    if (part == ".") continue;
    // Stricter than open_beneath: "a/../b" is refused even though it stays below top. Folders made
    // before the failure remain.
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    int fd = open_beneath(here.get(), part.c_str(), O_PATH | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT) {
      // Another process may create the folder between the failed open and this call, so EEXIST is
      // accepted. The second open then decides whether the entry really is a folder and not a
      // link.
      if (mkdirat(here.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return -1;
      fd = open_beneath(here.get(), part.c_str(), O_PATH | O_DIRECTORY);
    }
    if (fd < 0) return -1;
    // Moves one level down, so that the next name is looked up in the folder just opened and not
    // through a path that may have changed.
    here.reset(fd);
  }
  return 0;
}

UniqueDir open_folder_under(const char* top, const char* path) {
  UniqueFd fd(open_under(top, path, O_RDONLY | O_DIRECTORY));
  if (!fd.valid()) return nullptr;
  // On success the DIR owns the descriptor and closedir closes it, so fd must let go of it or it
  // would be closed twice. On failure fd still owns it.
  DIR* dir = fdopendir(fd.get());
  if (dir != nullptr) fd.release();
  return UniqueDir(dir);
}

int list_folder_under(const char* top, const char* path, void* user_data, ListFn cb) {
  UniqueDir dir = open_folder_under(top, path);
  if (!dir) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    // An entry whose type cannot be found out is still reported and counted here, whereas
    // list_subfolders_under leaves it out.
    if (!is_listed_name(entry->d_name) || type_of(dir.get(), entry) == DT_LNK) continue;
    if (cb) cb(user_data, path, entry->d_name, static_cast<int>(std::strlen(entry->d_name)));
    ++count;
  }
  return count;
}

int list_subfolders_under(const char* top, const char* path, std::vector<std::string>& out, bool with_hidden) {
  UniqueDir dir = open_folder_under(top, path);
  if (!dir) return -1;
  while (struct dirent* e = readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!with_hidden && e->d_name[0] == '.') continue;
    if (type_of(dir.get(), e) == DT_DIR) out.emplace_back(e->d_name);
  }
  return 0;
}

int first_entry_name_under(const char* top, const char* path, std::string& name) {
  UniqueDir dir = open_folder_under(top, path);
  if (!dir) return -1;
  while (struct dirent* entry = readdir(dir.get())) {
    if (!is_listed_name(entry->d_name) || type_of(dir.get(), entry) == DT_LNK) continue;
    // Copying the name can run out of memory; that becomes -1 instead of an exception.
    try {
      name.assign(entry->d_name);
    } catch (...) {
      return -1;
    }
    return 0;
  }
  return -1;
}

int rename_under(const char* top, const char* from, const char* to) {
  std::string from_name;
  std::string to_name;
  UniqueFd from_dir = open_parent_under(top, from, &from_name);
  if (!from_dir.valid()) return -1;
  UniqueFd to_dir = open_parent_under(top, to, &to_name);
  if (!to_dir.valid()) return -1;
  // Both folders are held open by descriptor, so renaming a folder above them in the meantime does
  // not change where the entry goes.
  return renameat(from_dir.get(), from_name.c_str(), to_dir.get(), to_name.c_str()) == 0 ? 0 : -1;
}

int unlink_under(const char* top, const char* path) {
  std::string name;
  UniqueFd dir = open_parent_under(top, path, &name);
  if (!dir.valid()) return -1;
  // With flags 0, unlinkat does not remove folders.
  return unlinkat(dir.get(), name.c_str(), 0) == 0 ? 0 : -1;
}

int make_temp_under(const char* top, char* tmpl) {
  if (tmpl == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The length is checked first, so that tmpl + len - 6 cannot point before the start of the text.
  const size_t len = std::strlen(tmpl);
  if (len < 6 || std::strcmp(tmpl + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  // The six Xs hold no '/', so they also end the entry name: "/data/a.XXXXXX" gives "a.XXXXXX".
  // Both texts can therefore be filled in at the same distance from their ends.
  std::string name;
  UniqueFd dir = open_parent_under(top, tmpl, &name);
  if (!dir.valid()) return -1;
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    for (size_t i = 0; i < 6; ++i) {
      // sizeof counts the NUL, so the divisor is 62 and the NUL is never picked. A byte of 255
      // leaves 7, which is 'H'.
      char c = kLetters[random[i] % (sizeof kLetters - 1)];
      tmpl[len - 6 + i] = c;
      name[name.size() - 6 + i] = c;
    }
    // O_EXCL makes creation fail with EEXIST if the name is taken, even by a link; the loop then
    // draws new letters, up to 100 times.
    int fd = openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  // After a failed open or 100 taken names the Xs are put back, so that the caller can use the
  // template again.
  std::memcpy(tmpl + len - 6, "XXXXXX", 6);
  return -1;
}

}  // namespace tavri::base::fs
