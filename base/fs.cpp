/*
 * Wraps POSIX file calls so that callers get a plain result and need not handle EINTR, short
 * writes or descriptor lifetimes. Opening, stat and listing by path pass one length check first;
 * folder creation, digests and the atomic write do not. Durable writing is layered:
 * write_file_atomic fills a temporary through write_all, renames it, then syncs the folder that
 * parent_of names. The shared state is the new-file mode, computed during static initialisation
 * and only read afterwards.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/bounded_copy.h"
#include "base/md5.h"
#include "base/owners.h"

namespace tavri::base::fs {

namespace {

// Counts the terminating NUL, so 255 bytes pass and 256 are refused.
constexpr size_t kPathCap = 256;

bool path_fits(const char* path) {
  if (path == nullptr) return false;
  if (strnlen(path, kPathCap) >= kPathCap) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

UniqueDir open_dir(const char* path) {
  if (!path_fits(path)) return nullptr;
  return UniqueDir(opendir(path));
}

}  // namespace

bool is_listed_name(const char* name) {
  return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
         std::strcmp(name, ".DS_Store") != 0;
}

FILE* open_file(const char* path, const char* mode) {
  if (!path_fits(path) || mode == nullptr) {
    if (mode == nullptr) errno = EINVAL;
    return nullptr;
  }
  char cloexec_mode[16];
  // Points at the caller's mode or at the local buffer: "rb" becomes "rbe", while a mode that
  // already has an 'e' is used as it is.
  const char* use = mode;
  if (std::strchr(mode, 'e') == nullptr) {
    if (bounded::format(cloexec_mode, sizeof cloexec_mode, "%se", mode) < 0) {
      errno = EINVAL;
      return nullptr;
    }
    use = cloexec_mode;
  }
  return std::fopen(path, use);
}

int stat_path(const char* path, struct stat* info) {
  if (!path_fits(path) || info == nullptr) {
    if (info == nullptr) errno = EINVAL;
    return -1;
  }
  return ::stat(path, info) == 0 ? 0 : -1;
}

int make_folders(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  std::string prefix(path);
  // The search starts at 1 so that a leading '/' never yields an empty prefix. For "/a/b/c" the
  // loop makes "/a" and "/a/b"; the full path is made after it.
  for (size_t at = prefix.find('/', 1); at != std::string::npos; at = prefix.find('/', at + 1)) {
    prefix[at] = '\0';
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    prefix[at] = '/';
  }
  if (::mkdir(path, 0777) != 0 && errno != EEXIST) return -1;
  // EEXIST is also what mkdir reports for a regular file of that name, so only this check tells
  // whether a folder is there.
  struct stat info;
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 0 : -1;
}

bool is_folder(const char* path) {
  struct stat info;
  return stat_path(path, &info) == 0 && S_ISDIR(info.st_mode);
}

int list_folder(const char* path, void* user_data, ListFn cb) {
  UniqueDir dir = open_dir(path);
  if (!dir) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    if (!is_listed_name(entry->d_name)) continue;
    // The name lies in readdir's own entry, so a callback that keeps it past its return must copy
    // it.
    if (cb) cb(user_data, path, entry->d_name, static_cast<int>(std::strlen(entry->d_name)));
    ++count;
  }
  return count;
}

int list_subfolders(const char* path, std::vector<std::string>& out, bool with_hidden) {
  UniqueDir dir = open_dir(path);
  if (!dir) return -1;
  while (struct dirent* e = readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!with_hidden && e->d_name[0] == '.') continue;
    bool folder = e->d_type == DT_DIR;
    // Some file systems leave d_type unfilled. lstat then keeps the rule that a link to a folder
    // is not a folder.
    if (e->d_type == DT_UNKNOWN) {
      std::string p = std::string(path) + "/" + e->d_name;
      struct stat st {};
      folder = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) out.emplace_back(e->d_name);
  }
  return 0;
}

int fd_md5(int fd, char* out) {
  if (out == nullptr) return -1;
  // 32 hex digits and a NUL; clearing first leaves an empty string on a failed read.
  std::memset(out, 0, 33);
  md5::Context ctx;
  md5::init(&ctx);
  char piece[65536];
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    md5::update(&ctx, piece, static_cast<size_t>(n));
  }
  unsigned char digest[16];
  md5::finish(&ctx, digest);
  md5::to_hex(digest, out);
  return 0;
}

int file_md5(const char* path, char* out) {
  if (path == nullptr || out == nullptr) return -1;
  std::memset(out, 0, 33);
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  return fd_md5(fd.get(), out);
}

// An exception in the body, such as a failed allocation, comes back as an empty vector, which
// walk_beneath reports as ENOMEM.
std::vector<std::string> split(std::string text, std::string delimiters, bool skip_empty) try {
  std::vector<std::string> tokens;
  if (delimiters.empty()) {
    if (!skip_empty || !text.empty()) tokens.push_back(std::move(text));
    return tokens;
  }
  const char sep = delimiters[0];
  // Turns every delimiter into the first one, so one find per token is enough: "a,b;c" with ",;"
  // becomes "a,b,c".
  for (char& c : text) {
    if (delimiters.find(c) != std::string::npos) c = sep;
  }
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    size_t stop = at == std::string::npos ? text.size() : at;
    // "a//b" split at '/' gives "a", "", "b", or just "a", "b" with skip_empty. Without skip_empty
    // a trailing delimiter adds a last empty token.
    if (!skip_empty || stop > start) tokens.emplace_back(text, start, stop - start);
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return tokens;
} catch (...) {
  return {};
}

int write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too; otherwise the loop could spin without progress.
    if (n <= 0) return -1;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  if (outer.empty() || inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  // An `outer` ending in '/' already stops at a component boundary: for "/" and "/x" the next
  // character is 'x', not '/'.
  return outer.back() == '/' || inner[outer.size()] == '/';
}

bool lies_within(int fd, const char* folder) {
  if (folder == nullptr) return true;
  char* real = ::realpath(folder, nullptr);
  if (real == nullptr) return errno != ENOENT;
  const std::string outer(real);
  std::free(real);
  char link[64];
  if (bounded::format(link, sizeof link, "/proc/self/fd/%d", fd) < 0) return true;
  std::string name(4096, '\0');
  ssize_t n = ::readlink(link, &name[0], name.size());
  // readlink cuts a long name silently, so a full buffer counts as unreadable. Pipes and sockets
  // have names that do not start with '/'.
  if (n <= 0 || static_cast<size_t>(n) >= name.size() || name[0] != '/') return true;
  name.resize(static_cast<size_t>(n));
  return is_within(name, outer);
}

int fsync_folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  return ::fsync(fd.get()) == 0 ? 0 : -1;
}

int fsync_folder_of(const char* path) {
  if (path == nullptr) return -1;
  return fsync_folder(parent_of(path));
}

int write_file_atomic(const std::string& path, const std::string& data, unsigned mode) {
  std::vector<char> tmpl(path.begin(), path.end());
  static const char suffix[] = ".tmp-XXXXXX";
  // sizeof includes the NUL, which mkostemp needs to find the end of the template.
  tmpl.insert(tmpl.end(), suffix, suffix + sizeof suffix);
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return -1;
  std::string tmp(tmpl.data());
  // Mode, content and fsync all come before the rename, so `path` never names a half-written file.
  bool ok = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 && write_all(fd.get(), data.data(), data.size()) == 0 &&
            ::fsync(fd.get()) == 0;
  // Closed by hand because a write error may surface only here, while the old file can still be
  // kept.
  int rc = fd.close();
  if (!ok || rc != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  // The result is not passed on: the rename has already replaced the old file, and -1 promises
  // that it is unchanged.
  fsync_folder_of(path.c_str());
  return 0;
}

namespace {
mode_t read_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}
// With a umask of 022 this is 0666 & ~022 = 0644; a later umask change does not alter it.
const mode_t g_new_file_mode = 0666 & ~read_umask();
}  // namespace

mode_t new_file_mode() { return g_new_file_mode; }

}  // namespace tavri::base::fs
