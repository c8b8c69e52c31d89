/*
 * Bridges the C-style callback table of a connection to the ServerProxy singleton.
 * server_callbacks() builds the table; each handler in it then forwards its event on the thread
 * that calls it. The three upload handlers share the conn number as the key of one upload, and
 * begin and end also keep the list of running uploads in step.
 */
#include "host/server_callbacks.h"

#include <QDebug>
#include <QString>

#include "base/tlog.h"
#include "store/album_layout.h"
#include "host/server.h"
#include "host/server_proxy.h"
#include "host/upload_activity.h"
#include "media/ffh.h"

// The key goes into the configuration and is saved before auth_success, so the sign-in is
// announced only after the save has been attempted. A null or empty name changes nothing.
void cb_add_user(const char* user) {
  if (user == nullptr || user[0] == '\0') return;
  std::string key = user2key(user);
  Server::I()->Config()->setUserHex(key);
  qDebug().noquote() << QString("add user: %1 => %2")
                            .arg(QString::fromUtf8(tlog_peer(user).c_str()),
                                 QString::fromUtf8(tlog_peer(key.c_str()).c_str()));
  Server::I()->SaveConfig();
  ServerProxy::I()->auth_success(user);
}

void cb_put_start(const char* user) {
  if (user == nullptr || user[0] == '\0') return;
  qDebug().noquote() << QString("put start: %1").arg(QString::fromUtf8(tlog_peer(user).c_str()));
  ServerProxy::I()->put_start(user);
}

void cb_put_stop(const char* user) {
  if (user == nullptr || user[0] == '\0') return;
  qDebug().noquote() << QString("put stop: %1").arg(QString::fromUtf8(tlog_peer(user).c_str()));
  ServerProxy::I()->put_stop(user);
}

void cb_put_file_finish(const char* user, const char* path) {
  if (user == nullptr || path == nullptr) return;
  ServerProxy::I()->put_file_finish(user, path);
}

void cb_mkdir(const char* user, const char* dir) {
  if (user == nullptr || dir == nullptr) return;
  ServerProxy::I()->on_mkdir(user, dir);
}

int cb_gen_thumb(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return -1;
  return ffh_gen_thumbnail(FFH_THUMB_WIDTH, src, dst);
}

void cb_put_begin(int conn, const char* user, const char* access, const char* album, const char* name, int64_t length) {
  upload_activity_begin(conn, user, name);
  ServerProxy::I()->upload_begin(conn, user, access, album, name, length);
}

void cb_put_progress(int conn, int64_t written, int64_t length) {
  ServerProxy::I()->upload_progress(conn, written, length);
}

// The entry leaves the list for every result, so a failed or broken-off upload does not stay
// listed as running. It must get the same conn as cb_put_begin.
void cb_put_end(int conn, const char* user, const char* access, const char* album, const char* name, int64_t written,
                int result) {
  upload_activity_end(conn);
  ServerProxy::I()->upload_end(conn, user, access, album, name, written, result);
}

void cb_bad_token(uint32_t peer_ip) { ServerProxy::I()->bad_token(peer_ip); }

tcallbacks server_callbacks() {
  // The empty braces zero the table first, so a slot not assigned below is null and not an
  // indeterminate pointer.
  tcallbacks cb{};
  cb.evt_add_user = cb_add_user;
  cb.evt_put_start = cb_put_start;
  cb.evt_put_stop = cb_put_stop;
  cb.evt_put_file_finish = cb_put_file_finish;
  cb.evt_mkdir = cb_mkdir;
  cb.evt_gen_thumb = cb_gen_thumb;
  cb.evt_put_begin = cb_put_begin;
  cb.evt_put_progress = cb_put_progress;
  cb.evt_put_end = cb_put_end;
  cb.evt_bad_token = cb_bad_token;
  return cb;
}
