#include "host/server_proxy.h"

#include <cstring>

#include "base/bounded_copy.h"

namespace {

// A zero-filled heap copy of `text` cut to cap - 1 bytes; the receiver of the
// signal owns it and frees it with delete[].
char* event_text(const char* text, size_t cap) {
  char* buf = new char[cap]();
  size_t len = std::strlen(text);
  if (len > cap - 1) len = cap - 1;
  tcopy_n(buf, cap, text, static_cast<long>(len));
  return buf;
}

}  // namespace

ServerProxy* ServerProxy::I() {
  static ServerProxy* p = [] {
    qRegisterMetaType<char*>("char*");
    return new ServerProxy;
  }();
  return p;
}

void ServerProxy::auth_success(const char* user) {
  if (user == nullptr) return;
  emit signal_auth_sucess(event_text(user, 256));
}

void ServerProxy::put_start(const char* user) {
  if (user == nullptr) return;
  emit signal_put_start(event_text(user, 256));
}

void ServerProxy::put_stop(const char* user) {
  if (user == nullptr) return;
  emit signal_put_stop(event_text(user, 256));
}

void ServerProxy::put_file_finish(const char* user, const char* path) {
  if (user == nullptr || path == nullptr) return;
  emit signal_put_file_finish(event_text(user, 256), event_text(path, 512));
}

void ServerProxy::on_mkdir(const char* user, const char* dir) {
  if (user == nullptr || dir == nullptr) return;
  emit signal_on_mkdir(event_text(user, 256), event_text(dir, 512));
}
