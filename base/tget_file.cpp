/*
 * Turns path text into file-system calls and adds MD5 digests, text splitting and durable writes
 * beside them. Folder helpers put a path through path_fits before it reaches a fixed buffer; where
 * the file-name rule applies, folder_part_len decides how much of it is folder. The two mkdir
 * helpers create the growing prefixes that for_each_prefix hands out. Descriptors and folder
 * streams sit in owner objects, so an early return closes them too.
 */
#include "base/tget_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "base/bounded_copy.h"
#include "base/md5.h"
#include "base/owners.h"

namespace {

constexpr size_t kPathCap = 256;

bool path_fits(const char* path) {
  if (path == nullptr) return false;
  if (strnlen(path, kPathCap) >= kPathCap) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// Length of the folder part of `path` by the file-name rule.
size_t folder_part_len(const char* path, size_t len) {
  // With "a/b.txt" the last part holds a '.', so the answer is 1, the length of "a"; "a/b" gives
  // 3. Both "b.txt" and "/b.txt" give 0, and "a.d/" counts whole because the part after its slash
  // is empty.
  const char* slash = static_cast<const char*>(::memrchr(path, '/', len));
  const char* last = slash ? slash + 1 : path;
  if (std::memchr(last, '.', len - static_cast<size_t>(last - path)) == nullptr) return len;
  return slash ? static_cast<size_t>(slash - path) : 0;
}

// Calls step(prefix, part, part_len) for each component `part` of the first
// `end` bytes of `path`, `prefix` being the path up to and including it.
// False as soon as a step answers false or a prefix does not fit.
template <typename Step>
bool for_each_prefix(const char* path, size_t end, Step step) {
  char prefix[kPathCap];
  size_t pos = 0;
  while (pos < end) {
    while (pos < end && path[pos] == '/') ++pos;
    size_t start = pos;
    while (pos < end && path[pos] != '/') ++pos;
    // Reached when nothing but slashes was left, as at the end of "a/b/"; without it the step
    // would be given an empty part.
    if (pos == start) break;
    if (tcopy_n(prefix, path, static_cast<long>(pos)) < 0) return false;
    if (!step(prefix, path + start, pos - start)) return false;
  }
  return true;
}

unique_dir open_dir(const char* path) {
  if (!path_fits(path)) return nullptr;
  return unique_dir(opendir(path));
}

}  // namespace

bool tget_is_listed_name(const char* name) {
  return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
         std::strcmp(name, ".DS_Store") != 0;
}

FILE* tfopen(const char* path, const char* mode) {
  if (!path_fits(path) || mode == nullptr) {
    if (mode == nullptr) errno = EINVAL;
    return nullptr;
  }
  char cloexec_mode[16];
  const char* use = mode;
  // The letter 'e' sets close-on-exec within the open itself, so "rb" becomes "rbe" and a program
  // started meanwhile by another thread cannot inherit the file.
  if (std::strchr(mode, 'e') == nullptr) {
    if (tformat(cloexec_mode, sizeof cloexec_mode, "%se", mode) < 0) {
      errno = EINVAL;
      return nullptr;
    }
    use = cloexec_mode;
  }
  return std::fopen(path, use);
}

int tstat(const char* path, struct stat* info) {
  if (!path_fits(path) || info == nullptr) {
    if (info == nullptr) errno = EINVAL;
    return -1;
  }
  return ::stat(path, info) == 0 ? 0 : -1;
}

void tget_mkdir(const char* path) {
  if (!path_fits(path)) return;
  for_each_prefix(path, folder_part_len(path, std::strlen(path)),
                  [](const char* prefix, const char* part, size_t part_len) {
                    struct stat info;
                    // A dotted part is passed over but the walk goes on: in "a/b.c/d/" a is made,
                    // b.c is not, and d can be made only if b.c exists.
                    if (std::memchr(part, '.', part_len) == nullptr && tstat(prefix, &info) != 0) {
                      ::mkdir(prefix, 0777);
                    }
                    return true;
                  });
}

int tget_mkdir_folder(const char* path) {
  if (!path_fits(path) || path[0] == '\0') return -1;
  // EEXIST counts as made, so two threads building the same tree both get through. A plain file in
  // the way answers EEXIST as well, which is why the stat below must confirm a folder.
  bool made = for_each_prefix(path, std::strlen(path), [](const char* prefix, const char*, size_t) {
    return ::mkdir(prefix, 0777) == 0 || errno == EEXIST;
  });
  if (!made) return -1;
  struct stat info;
  return tstat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 0 : -1;
}

bool tget_is_dir_exists(const char* path) {
  if (!path_fits(path)) return false;
  size_t len = folder_part_len(path, std::strlen(path));
  if (len == 0) return false;
  char folder[kPathCap];
  if (tcopy_n(folder, path, static_cast<long>(len)) < 0) return false;
  struct stat info;
  return tstat(folder, &info) == 0;
}

int tget_list_dir(const char* path, void* user_data, tget_list_cb cb) {
  unique_dir dir = open_dir(path);
  if (!dir) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    if (!tget_is_listed_name(entry->d_name)) continue;
    // The name belongs to the folder stream and may change at the next readdir, so a callback that
    // keeps it must copy it.
    if (cb) cb(user_data, path, entry->d_name, static_cast<int>(std::strlen(entry->d_name)));
    ++count;
  }
  return count;
}

int tget_dir_first_file_name(const char* path, std::string& name) {
  unique_dir dir = open_dir(path);
  if (!dir) return -1;
  while (struct dirent* entry = readdir(dir.get())) {
    if (!tget_is_listed_name(entry->d_name)) continue;
    try {
      name.assign(entry->d_name);
    } catch (...) {
      return -1;
    }
    return 0;
  }
  return -1;
}

std::string get_md5(const void* data, size_t len) try {
  tmd5_ctx ctx;
  tmd5_init(&ctx);
  tmd5_update(&ctx, data, len);
  unsigned char digest[16];
  tmd5_final(&ctx, digest);
  char hex[33];
  tmd5_hex(digest, hex);
  return std::string(hex, 32);
} catch (...) {
  return {};
}

int tget_fd_md5(int fd, char* out) {
  if (out == nullptr) return -1;
  std::memset(out, 0, 33);
  tmd5_ctx ctx;
  tmd5_init(&ctx);
  char piece[65536];
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    tmd5_update(&ctx, piece, static_cast<size_t>(n));
  }
  unsigned char digest[16];
  tmd5_final(&ctx, digest);
  tmd5_hex(digest, out);
  return 0;
}

int tget_file_md5(const char* path, char* out) {
  if (path == nullptr || out == nullptr) return -1;
  std::memset(out, 0, 33);
  // A folder opens for reading without error; it is the read in tget_fd_md5 that then fails and
  // gives -1.
  unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  return tget_fd_md5(fd.get(), out);
}

std::vector<std::string> split_string(std::string text, std::string delimiters, bool skip_empty) try {
  std::vector<std::string> tokens;
  if (delimiters.empty()) {
    if (!skip_empty || !text.empty()) tokens.push_back(std::move(text));
    return tokens;
  }
  // All delimiters are rewritten to the first one, so a single find does for all: "a;b,c" with
  // ",;" becomes "a,b,c".
  const char sep = delimiters[0];
  for (char& c : text) {
    if (delimiters.find(c) != std::string::npos) c = sep;
  }
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    size_t stop = at == std::string::npos ? text.size() : at;
    // For "a,,b" the middle round has stop equal to start and adds "" or nothing, as skip_empty
    // asks. A text ending in a delimiter leaves start at its size, which is still a valid place
    // for a last empty token.
    if (!skip_empty || stop > start) tokens.emplace_back(text, start, stop - start);
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return tokens;
} catch (...) {
  return {};
}

const char* get_version() { return "1.0.0"; }

int tget_write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, since retrying it could spin for ever.
    if (n <= 0) return -1;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int tget_fsync_folder_of(const char* path) {
  if (path == nullptr) return -1;
  std::string folder(path);
  size_t slash = folder.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
  } else {
    // Cutting at the slash turns "a/b" into "a"; for "/name" one byte is kept so that the root
    // does not become an empty path.
    folder.resize(slash == 0 ? 1 : slash);
  }
  unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  return ::fsync(fd.get()) == 0 ? 0 : -1;
}
