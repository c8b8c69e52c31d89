/*
 * Keeps one process-wide list of running uploads behind a mutex; begin appends, which gives the
 * oldest-first order, and end removes by connection number.
 */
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

}  // namespace

void upload_activity_begin(int conn, const char* user, const char* file) {
  // A std::string must not be built from a null pointer.
  if (user == nullptr || file == nullptr) return;
  Activity& a = activity();
  std::lock_guard<std::mutex> g(a.lock);
  a.uploads.push_back(UploadInProgress{conn, user, file});
}

void upload_activity_end(int conn) {
  Activity& a = activity();
  std::lock_guard<std::mutex> g(a.lock);
  for (auto it = a.uploads.begin(); it != a.uploads.end(); ++it) {
    if (it->conn == conn) {
      a.uploads.erase(it);
      return;
    }
  }
}

std::vector<UploadInProgress> uploads_in_progress() {
  Activity& a = activity();
  std::lock_guard<std::mutex> g(a.lock);
  // The copy is made under the lock, so the caller can read it freely.
  return a.uploads;
}
