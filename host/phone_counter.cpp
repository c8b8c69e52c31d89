#include "host/phone_counter.h"

#include "host/phone_book.h"

namespace tavri::host {

namespace {

// One upload between upload_began and upload_ended. The end may be told by a
// worker after the connection is gone and its socket number reused, so the
// upload is known by all it carries, not by the socket alone.
std::string upload_key(int conn, const char* user, const char* access, const char* album, const char* name) {
  std::string k = std::to_string(conn);
  for (const char* part : {user, access, album, name}) {
    k.push_back('\0');
    if (part != nullptr) k += part;
  }
  return k;
}

}  // namespace

PhoneUploadCounter::PhoneUploadCounter(PhoneBook& phones, proto::ConnectionEvents* next)
    : phones_(phones), next_(next) {}

void PhoneUploadCounter::signed_in(const char* user) {
  if (next_ != nullptr) next_->signed_in(user);
}

void PhoneUploadCounter::upload_began(int conn, const char* user, const char* access, const char* album,
                                      const char* name, int64_t length) {
  // Still on the connection's thread: the phone it signed in with is known.
  const uint64_t phone = phones_.phone_of(conn);
  if (phone != 0) {
    std::lock_guard<std::mutex> g(lock_);
    uploads_[upload_key(conn, user, access, album, name)] = phone;
  }
  if (next_ != nullptr) next_->upload_began(conn, user, access, album, name, length);
}

void PhoneUploadCounter::upload_progressed(int conn, int64_t written, int64_t length) {
  if (next_ != nullptr) next_->upload_progressed(conn, written, length);
}

void PhoneUploadCounter::upload_ended(int conn, const char* user, const char* access, const char* album,
                                      const char* name, int64_t written, proto::UploadResult result,
                                      const char* stored_path) {
  uint64_t phone = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = uploads_.find(upload_key(conn, user, access, album, name));
    if (it != uploads_.end()) {
      phone = it->second;
      uploads_.erase(it);
    }
  }
  if (result == proto::UploadResult::kStored) phones_.count_received(phone, written);
  if (next_ != nullptr) next_->upload_ended(conn, user, access, album, name, written, result, stored_path);
}

void PhoneUploadCounter::wrong_token(uint32_t peer_ip) {
  if (next_ != nullptr) next_->wrong_token(peer_ip);
}

void PhoneUploadCounter::code_accepted(uint32_t peer_ip) {
  if (next_ != nullptr) next_->code_accepted(peer_ip);
}

void PhoneUploadCounter::album_made(const char* user, const char* album) {
  if (next_ != nullptr) next_->album_made(user, album);
}

}  // namespace tavri::host
