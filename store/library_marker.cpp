/*
 * Ties a data folder to its library through an id kept in a small JSON file. An id is drawn at
 * random, written only if it passes the validity test, and put through the same test when read
 * back, so neither side passes on a malformed one.
 */
#include "store/library_marker.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/owners.h"

namespace tavri::store {

const char kLibraryMarkerName[] = ".tavri-library";

namespace {

constexpr size_t kIdDigits = 32;
// A marker written here takes 47 bytes: 12 before the id, 32 of id, 3 after. Bytes past this limit
// are not read.
constexpr size_t kMarkerMax = 256;
const char kKey[] = "\"library\"";

}  // namespace

std::string library_marker_path(const std::string& data_dir) { return data_dir + "/" + kLibraryMarkerName; }

bool valid_library_id(const std::string& id) {
  if (id.size() != kIdDigits) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string new_library_id() {
  unsigned char bytes[kIdDigits / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Bytes drawn so far are discarded; write_library_marker refuses the empty id with EINVAL.
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first: byte 0xa7 becomes "a7", so 16 bytes give the 32 digits.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

MarkerRead read_library_marker(const std::string& data_dir, std::string* id) {
  base::UniqueFd fd(::open(library_marker_path(data_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // With O_NOFOLLOW a symbolic link here fails with ELOOP and so counts as garbled, not missing,
  // as does a file that may not be read.
  if (!fd.valid()) return errno == ENOENT || errno == ENOTDIR ? MarkerRead::kMissing : MarkerRead::kGarbled;
  char buf[kMarkerMax + 1];
  size_t got = 0;
  while (got < kMarkerMax) {
    const ssize_t n = ::read(fd.get(), buf + got, kMarkerMax - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const std::string text(buf, got);
  // {"library":"<id>"}, with any white space around the tokens.
  size_t at = text.find(kKey);
  if (at == std::string::npos) return MarkerRead::kGarbled;
  // sizeof counts the closing zero byte, hence the - 1 to start just past the key.
  at = text.find(':', at + sizeof kKey - 1);
  if (at == std::string::npos) return MarkerRead::kGarbled;
  at = text.find('"', at + 1);
  if (at == std::string::npos) return MarkerRead::kGarbled;
  const size_t end = text.find('"', at + 1);
  if (end == std::string::npos) return MarkerRead::kGarbled;
  const std::string found = text.substr(at + 1, end - at - 1);
  if (!valid_library_id(found)) return MarkerRead::kGarbled;
  if (id != nullptr) *id = found;
  return MarkerRead::kFound;
}

int write_library_marker(const std::string& data_dir, const std::string& id) {
  if (!valid_library_id(id)) {
    errno = EINVAL;
    return -1;
  }
  if (!base::fs::is_folder(data_dir.c_str())) {
    errno = ENOENT;
    return -1;
  }
  return base::fs::write_file_atomic(library_marker_path(data_dir), "{\"library\":\"" + id + "\"}\n", 0644);
}

}  // namespace tavri::store
