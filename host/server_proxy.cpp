#include "host/server_proxy.h"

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
