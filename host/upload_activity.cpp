#include "host/upload_activity.h"

#include <mutex>

namespace {

struct Activity {
  std::mutex lock;
  std::vector<UploadInProgress> uploads;
};

Activity& activity() {
  static Activity* a = new Activity;  // never destroyed: connection threads may outlive main
  return *a;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void upload_activity_begin(const char* user, const char* path) {
  if (user == nullptr || path == nullptr) return;
  Activity& a = activity();
  std::lock_guard<std::mutex> g(a.lock);
  a.uploads.push_back(UploadInProgress{user, base_name(path), path});
}

void upload_activity_end(const char* user, const char* path) {
  if (user == nullptr || path == nullptr) return;
  Activity& a = activity();
  std::lock_guard<std::mutex> g(a.lock);
  for (auto it = a.uploads.begin(); it != a.uploads.end(); ++it) {
    if (it->path == path && it->user == user) {
      a.uploads.erase(it);
      return;
    }
  }
}

std::vector<UploadInProgress> uploads_in_progress() {
  Activity& a = activity();
  std::lock_guard<std::mutex> g(a.lock);
  return a.uploads;
}
