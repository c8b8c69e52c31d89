/*
 * Turns connection callbacks into Qt signals. The C strings are copied into QByteArray or QString
 * first, because a queued signal is delivered after the caller's pointers may be gone. A stored
 * upload also goes to the stored hook, on the calling thread, before its signal.
 */
#include "host/event_bridge.h"

#include "base/log.h"
#include "base/net.h"
#include "store/album_layout.h"

namespace tavri::host {

void EventBridge::signed_in(const char* user) {
  if (user == nullptr || user[0] == '\0') return;
  base::log::debug("add user: %s => %s", base::log::Peer(user).c_str(),
                   base::log::Peer(store::user_key(user).c_str()).c_str());
  emit signedIn(QByteArray(user));
}

void EventBridge::upload_began(int conn, const char* user, const char* access, const char* album, const char* name,
                               int64_t length) {
  if (user == nullptr || access == nullptr || album == nullptr || name == nullptr) return;
  emit uploadBegan(conn, QByteArray(user), QByteArray(access), QByteArray(album), QByteArray(name), length);
}

void EventBridge::upload_progressed(int conn, int64_t written, int64_t length) {
  emit uploadProgressed(conn, written, length);
}

void EventBridge::upload_ended(int conn, const char* user, const char* access, const char* album, const char* name,
                               int64_t written, proto::UploadResult result, const char* stored_path) {
  // This stands before the null check, so a stored file reaches the hook even when a missing text
  // drops the signal; `user` can therefore be null in the hook.
  if (result == proto::UploadResult::kStored && stored_path != nullptr) {
    if (stored_hook_) stored_hook_(conn, user, stored_path);
  }
  if (user == nullptr || access == nullptr || album == nullptr || name == nullptr) return;
  emit uploadEnded(conn, QByteArray(user), QByteArray(access), QByteArray(album), QByteArray(name), written,
                   static_cast<int>(result), stored_path != nullptr ? QString::fromUtf8(stored_path) : QString());
}

namespace {

QString peer_text(uint32_t peer_ip) {
  char text[16] = {};
  if (peer_ip == 0 || base::net::format_ipv4(peer_ip, text, sizeof text) != 0) text[0] = '\0';
  return QString::fromLatin1(text);
}

}  // namespace

void EventBridge::wrong_token(uint32_t peer_ip) { emit wrongToken(peer_text(peer_ip)); }

void EventBridge::code_accepted(uint32_t peer_ip) { emit codeAccepted(peer_text(peer_ip)); }

void EventBridge::album_made(const char* user, const char* album) {
  if (user == nullptr || album == nullptr) return;
  emit albumMade(QByteArray(user), QByteArray(album));
}

}  // namespace tavri::host
