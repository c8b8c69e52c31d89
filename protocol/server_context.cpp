/*
 * Holds the state that the connections of one server share and guards the parts that change while
 * they run. Handler lookup tries this context's own table before the common one. A missing library
 * marker turns the store unwritable and calls the host's hook, until set_store_writable(true) arms
 * it again.
 */
#include "protocol/server_context.h"

#include <sys/stat.h>

#include <utility>

#include "base/fs.h"
#include "media/media_tools.h"
#include "store/album_layout.h"
#include "store/library_marker.h"

namespace tavri::proto {

ServerContext::ServerContext(store::AlbumIndex& index, media::MediaTools& media, const ServerOptions& options)
    : index_(index),
      media_(media),
      limits_(options.limits),
      splice_bodies_(options.splice_bodies),
      make_thumbnails_(options.make_thumbnails),
      sign_in_(limits_),
      queue_(index, media, options.queue) {}

std::shared_ptr<store::Catalogue> ServerContext::catalogue() const {
  std::lock_guard<std::mutex> g(catalogue_lock_);
  return catalogue_;
}

void ServerContext::set_catalogue(std::shared_ptr<store::Catalogue> catalogue) {
  std::lock_guard<std::mutex> g(catalogue_lock_);
  catalogue_ = std::move(catalogue);
}

Handler ServerContext::handler(Command code) const {
  const int i = static_cast<int>(code);
  // The range check comes first because the code indexes the array.
  if (i >= 0 && i < kCodes && handlers_[i] != nullptr) return handlers_[i];
  return find_handler(code);
}

void ServerContext::set_handler(Command code, Handler h) {
  const int i = static_cast<int>(code);
  if (i >= 0 && i < kCodes) handlers_[i] = h;
}

int ServerContext::make_thumbnail(const char* src, const char* dst) {
  if (!make_thumbnails_ || src == nullptr || dst == nullptr) return -1;
  return media_.make_thumbnail(media::kThumbWidth, store::beneath_of(src).c_str(), src, dst);
}

void ServerContext::set_library_gone_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(gone_lock_);
  library_gone_ = std::move(hook);
}

bool ServerContext::library_there(const char* data_dir) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(gone_lock_);
    if (!library_gone_) return true;
    // Copied so that the hook runs without gone_lock_ held; a hook that replaced itself would
    // otherwise deadlock.
    hook = library_gone_;
  }
  struct stat st;
  // Any stat failure, or a marker that is no regular file, counts as gone.
  if (base::fs::stat_under(data_dir, store::library_marker_path(data_dir).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return true;
  }
  // When several threads find the marker gone together, exchange gives true to one, which alone
  // calls the hook.
  if (store_writable_.exchange(false)) {
    refusal_told_ = false;
    hook();
  }
  return false;
}

void ServerContext::set_store_writable(bool writable) {
  // Cleared before the store turns unwritable, so a request that sees the new state can log its
  // refusal.
  if (!writable) refusal_told_ = false;
  store_writable_ = writable;
}

}  // namespace tavri::proto
