/*
 * Produces a thumbnail file in two steps: create() opens a randomly named temporary, the caller
 * fills it through fd(), and commit() gives it its final name. name_ and kept_ tell the destructor
 * what is left to do: a name that was never committed is unlinked. An object whose create() failed
 * has no name, so commit() refuses it and the destructor removes nothing.
 */
#include "media/thumb_output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/bounded_copy.h"
#include "base/log.h"

namespace tavri::media {

namespace {

// Six random characters of [a-zA-Z0-9] in place of "XXXXXX", as mkstemp does.
void fill_random(char* six) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char r[6] = {0};
  if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    for (unsigned char& b : r) b = static_cast<unsigned char>(std::rand());
  }
  for (int i = 0; i < 6; ++i) six[i] = kChars[r[i] % (sizeof kChars - 1)];
}

}  // namespace

ThumbOutput::~ThumbOutput() {
  if (!name_.empty() && !kept_) ::unlinkat(folder_.get(), name_.c_str(), 0);
}

int ThumbOutput::create(int folder_fd, const std::string& folder_shown) {
  shown_ = folder_shown;
  folder_.reset(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!folder_.valid()) {
    LOG_ERROR("cannot create a temporary thumbnail in %s: %s", base::log::Peer(shown_.c_str()).c_str(),
              std::strerror(errno));
    return -1;
  }
  char name[] = ".thumb-XXXXXX.jpg";
  for (int tries = 0; tries < 100; ++tries) {
    // ".thumb-" is 7 characters long, so offsets 7 to 12 are replaced and ".jpg" stays.
    fill_random(name + 7);
    fd_.reset(::openat(folder_.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name already taken is worth another draw; other errors would just repeat.
    if (fd_.valid() || errno != EEXIST) break;
  }
  if (!fd_.valid()) {
    LOG_ERROR("cannot create a temporary thumbnail in %s: %s", base::log::Peer(shown_.c_str()).c_str(),
              std::strerror(errno));
    return -1;
  }
  // Set only once the file exists, so the destructor never unlinks a file that O_EXCL found
  // already there.
  name_ = name;
  ::fchmod(fd_.get(), 0644);
  return 0;
}

int ThumbOutput::commit(const char* final_name) {
  struct stat st;
  if (name_.empty() || ::fstat(fd_.get(), &st) != 0 || st.st_size == 0) {
    LOG_ERROR("no picture was written for %s in %s", base::log::Peer(final_name).c_str(),
              base::log::Peer(shown_.c_str()).c_str());
    return -1;
  }
  if (::renameat(folder_.get(), name_.c_str(), folder_.get(), final_name) != 0) {
    LOG_ERROR("cannot rename the thumbnail to %s in %s: %s", base::log::Peer(final_name).c_str(),
              base::log::Peer(shown_.c_str()).c_str(), std::strerror(errno));
    return -1;
  }
  // The temporary name is gone after the rename, so the destructor must not unlink it.
  kept_ = true;
  return 0;
}

}  // namespace tavri::media
