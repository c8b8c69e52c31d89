#include "media/thumb_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/bounded_copy.h"
#include "base/log.h"

namespace tavri::media {

ThumbOutput::~ThumbOutput() {
  if (!path_.empty() && !kept_) ::unlink(path_.c_str());
}

int ThumbOutput::create(const char* dst) {
  const char* slash = std::strrchr(dst, '/');
  folder_ = slash == nullptr ? std::string(".") : std::string(dst, slash == dst ? 1 : slash - dst);
  // A thumb folder that is a symbolic link takes no thumbnail: nothing is
  // written through a link below the data folder (the folders above it were
  // reached without one when the file was stored or asked for).
  struct stat folder_st;
  if (::lstat(folder_.c_str(), &folder_st) == 0 && S_ISLNK(folder_st.st_mode)) {
    LOG_ERROR("no thumbnail in %s: the folder is a symbolic link", base::log::Peer(folder_.c_str()).c_str());
    return -1;
  }
  char tmpl[4096];
  if (base::bounded::format(tmpl, sizeof tmpl, "%s/.thumb-XXXXXX.jpg", folder_.c_str()) < 0) {
    LOG_ERROR("thumbnail path too long: %s", base::log::Peer(dst).c_str());
    return -1;
  }
  fd_.reset(::mkostemps(tmpl, 4, O_CLOEXEC));
  if (!fd_.valid()) {
    LOG_ERROR("cannot create a temporary thumbnail in %s: %s", base::log::Peer(folder_.c_str()).c_str(),
              std::strerror(errno));
    return -1;
  }
  path_ = tmpl;
  ::fchmod(fd_.get(), 0644);
  return 0;
}

std::string ThumbOutput::name() const { return path_.substr(path_.rfind('/') + 1); }

int ThumbOutput::commit(const char* dst) {
  struct stat st;
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0 || st.st_size == 0) {
    LOG_ERROR("no picture was written for %s", base::log::Peer(dst).c_str());
    return -1;
  }
  if (::rename(path_.c_str(), dst) != 0) {
    LOG_ERROR("cannot rename the thumbnail to %s: %s", base::log::Peer(dst).c_str(), std::strerror(errno));
    return -1;
  }
  kept_ = true;
  return 0;
}

}  // namespace tavri::media
