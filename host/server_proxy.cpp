/*
 * Turns plain C-string calls from server threads into Qt signals. Texts are converted to QString
 * before the emit, so a caller's buffer need only last for the call, and a receiver on another
 * thread gets its own copy through its event loop. Nothing is stored between calls, so no lock is
 * needed.
 */
#include "host/server_proxy.h"

#include "base/tge_socket.h"

// Never deleted, so a thread still reporting during process exit finds it valid.
ServerProxy* ServerProxy::I() {
  static ServerProxy* p = new ServerProxy;
  return p;
}

void ServerProxy::auth_success(const char* user) {
  if (user == nullptr) return;
  emit signal_auth_sucess(QString::fromUtf8(user));
}

void ServerProxy::put_start(const char* user) {
  if (user == nullptr) return;
  emit signal_put_start(QString::fromUtf8(user));
}

void ServerProxy::put_stop(const char* user) {
  if (user == nullptr) return;
  emit signal_put_stop(QString::fromUtf8(user));
}

void ServerProxy::put_file_finish(const char* user, const char* path) {
  if (user == nullptr || path == nullptr) return;
  emit signal_put_file_finish(QString::fromUtf8(user), QString::fromUtf8(path));
}

void ServerProxy::on_mkdir(const char* user, const char* dir) {
  if (user == nullptr || dir == nullptr) return;
  emit signal_on_mkdir(QString::fromUtf8(user), QString::fromUtf8(dir));
}

void ServerProxy::upload_begin(int conn, const char* user, const char* access, const char* album, const char* name,
                               int64_t length) {
  if (user == nullptr || access == nullptr || album == nullptr || name == nullptr) return;
  emit signal_upload_begin(conn, QString::fromUtf8(user), QString::fromUtf8(access), QString::fromUtf8(album),
                           QString::fromUtf8(name), length);
}

// With no text to check, progress goes out even for a `conn` whose begin was dropped over a null.
void ServerProxy::upload_progress(int conn, int64_t received, int64_t length) {
  emit signal_upload_progress(conn, received, length);
}

void ServerProxy::upload_end(int conn, const char* user, const char* access, const char* album, const char* name,
                             int64_t received, int result) {
  if (user == nullptr || access == nullptr || album == nullptr || name == nullptr) return;
  emit signal_upload_end(conn, QString::fromUtf8(user), QString::fromUtf8(access), QString::fromUtf8(album),
                         QString::fromUtf8(name), received, result);
}

void ServerProxy::bad_token(uint32_t peer_ip) {
  char text[16] = {};
  // A zero or unconvertible address becomes empty text; the signal is still emitted.
  if (peer_ip == 0 || tge_n2ip(peer_ip, text, sizeof text) != 0) text[0] = '\0';
  emit signal_bad_token(QString::fromLatin1(text));
}

void ServerProxy::scan_finished() { emit signal_scan_finished(); }
