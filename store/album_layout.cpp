/*
 * Builds the paths of the album store from separate names and refuses a bad or overlong result
 * instead of cutting it. The path builders share one way of failing, an empty output buffer and
 * -1, and put their pieces together with join_path or bounded formatting. Names are checked before
 * a suffix is glued on, since the longer name could pass a rule that the bare one breaks. Nothing
 * here touches the disk or keeps state between calls, so the functions need no lock and no order
 * of calls.
 */
#include "store/album_layout.h"

#include <strings.h>

#include <cstring>

#include "base/bounded_copy.h"

namespace tavri::store {

namespace {

// Video containers phones record or export.
const char* const kVideoExtensions[] = {"mp4", "mov", "m4v", "3gp", "mkv", "avi", "webm", "flv", nullptr};
// Sound files, which have a playing time too.
const char* const kAudioExtensions[] = {"mp3", "m4a", nullptr};

// True when the extension of `name` (after its last '.', any case) is one of
// `list` (null-terminated).
bool extension_is_one_of(const char* name, const char* const* list) {
  if (name == nullptr) return false;
  const char* dot = std::strrchr(name, '.');
  // A name without a dot, or ending in one, has no extension; of "a.tar.MP4" only "MP4" is
  // compared.
  if (dot == nullptr || dot[1] == '\0') return false;
  for (; *list != nullptr; ++list) {
    if (strcasecmp(dot + 1, *list) == 0) return true;
  }
  return false;
}

}  // namespace

namespace {

constexpr size_t kFlistPathMax = 511;

// Emptying the buffer keeps a caller that overlooks the -1 from using half a path; with cap 0
// there is no byte to write.
int fail(char* out, size_t cap) {
  if (out != nullptr && cap > 0) out[0] = '\0';
  return -1;
}

}  // namespace

std::string data_folder_of(const std::string& root) { return root + "/" + kDataFolderName; }

std::string user_key(const char* user) { return user ? std::string(user) : std::string(); }

std::string user_of_key(const char* key) { return key ? std::string(key) : std::string(); }

const char* access_folder(const char* access) {
  return (access != nullptr && std::strcmp(access, "private") == 0) ? "private" : "public";
}

bool is_video_name(const char* name) { return extension_is_one_of(name, kVideoExtensions); }

bool has_playing_time(const char* name) { return is_video_name(name) || extension_is_one_of(name, kAudioExtensions); }

bool has_no_control(const char* text) {
  if (text == nullptr) return false;
  // Read as unsigned, the bytes of UTF-8 letters are 0x80 and above; as signed char they would be
  // negative and pass for control characters.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p < 0x20 || *p == 0x7f) return false;
  }
  return true;
}

bool is_valid_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr && has_no_control(name);
}

int join_path(char* out, size_t cap, size_t limit, std::initializer_list<const char*> parts) {
  if (out == nullptr || cap == 0 || parts.size() == 0) return fail(out, cap);
  out[0] = '\0';
  size_t n = 0;
  bool first = true;
  for (const char* part : parts) {
    if (part == nullptr) return fail(out, cap);
    if (first ? part[0] == '\0' : !is_valid_name(part)) return fail(out, cap);
    size_t len = std::strlen(part);
    // Joining "ann" to "/srv" needs 4 + 1 + 3 = 8 bytes, so `cap` must be at least 9 to leave room
    // for the terminating null.
    size_t need = n + (first ? 0 : 1) + len;
    if (need > limit || need >= cap) return fail(out, cap);
    if (!first) out[n++] = '/';
    if (base::bounded::copy(out + n, cap - n, part) < 0) return fail(out, cap);
    n += len;
    first = false;
  }
  return static_cast<int>(n);
}

int album_path(char* out, size_t cap, const char* data, const char* user, const char* access, const char* album,
               const char* sub, const char* name, const char* suffix) {
  const char* dir = access_folder(access);
  if (sub == nullptr) {
    if (name != nullptr) return fail(out, cap);
    return join_path(out, cap, kPathMax, {data, user, dir, album});
  }
  if (name == nullptr) return join_path(out, cap, kPathMax, {data, user, dir, album, sub});
  if (!is_valid_name(name) || (suffix != nullptr && std::strchr(suffix, '/') != nullptr)) {
    return fail(out, cap);
  }
  char file[kPathMax + 1];
  if (base::bounded::format(file, sizeof file, "%s%s", name, suffix ? suffix : "") < 0) return fail(out, cap);
  return join_path(out, cap, kPathMax, {data, user, dir, album, sub, file});
}

int file_list_path(char* out, size_t cap, const char* data, const char* user, const char* access, const char* album) {
  // Checked before ".txt" is added: ".." would become "...txt", which the name rule accepts.
  if (!is_valid_name(album)) return fail(out, cap);
  char file[kFlistPathMax + 1];
  if (base::bounded::format(file, sizeof file, "%s.txt", album) < 0) return fail(out, cap);
  return join_path(out, cap, kFlistPathMax, {data, user, "flist", access_folder(access), file});
}

int thumb_path_of(char* out, size_t cap, const char* raw_path) {
  if (raw_path == nullptr) return fail(out, cap);
  const char* slash = std::strrchr(raw_path, '/');
  if (slash == nullptr || !is_valid_name(slash + 1)) return fail(out, cap);
  const char* folder = slash;
  while (folder > raw_path && folder[-1] != '/') --folder;
  if (folder == raw_path || static_cast<size_t>(slash - folder) != 3 || std::memcmp(folder, "raw", 3) != 0) {
    return fail(out, cap);
  }
  // The length without the slash before "raw": for "/d/Trip/raw/a.jpg" it is 7, which gives
  // "/d/Trip/thumb/a.jpg.jpg". For "/raw/a.jpg" it is 0, and the path is refused.
  int parent_len = static_cast<int>(folder - 1 - raw_path);
  if (parent_len <= 0) return fail(out, cap);
  int n = base::bounded::format(out, cap, "%.*s/thumb/%s.jpg", parent_len, raw_path, slash + 1);
  if (n < 0 || static_cast<size_t>(n) > kPathMax) return fail(out, cap);
  return n;
}

std::string beneath_of(const char* stored_path) {
  if (stored_path == nullptr) return ".";
  const std::string path(stored_path);
  size_t end = path.size();
  // Each round drops one component from the end. "/d/ann/private/Trip/raw/a.jpg" loses a.jpg, raw,
  // Trip, private and ann, leaving "/d"; "raw/a.jpg" runs out of slashes in the second round and
  // gives "raw".
  for (int i = 0; i < 5; ++i) {
    const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    if (slash == std::string::npos) {
      const size_t own = path.rfind('/');
      return own == std::string::npos ? std::string(".") : path.substr(0, own);
    }
    if (slash == 0) return "/";
    end = slash;
  }
  return path.substr(0, end);
}

}  // namespace tavri::store
