#pragma once
// Counts what each phone sends: stands between the connections and the
// program's event bridge, passes every event on, and counts each stored file
// for the phone (host/phone_book.h) its connection had signed in with when
// the upload began.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "protocol/connection_events.h"

namespace tavri::host {

class PhoneBook;

class PhoneUploadCounter : public proto::ConnectionEvents {
 public:
  // `phones` outlives this object; `next` receives every event (may be null).
  PhoneUploadCounter(PhoneBook& phones, proto::ConnectionEvents* next);

  // proto::ConnectionEvents, any thread: passed on to `next`.
  void signed_in(const char* user) override;
  void upload_began(int conn, const char* user, const char* access, const char* album, const char* name,
                    int64_t length) override;
  void upload_progressed(int conn, int64_t written, int64_t length) override;
  void upload_ended(int conn, const char* user, const char* access, const char* album, const char* name,
                    int64_t written, proto::UploadResult result, const char* stored_path) override;
  void wrong_token(uint32_t peer_ip) override;
  void code_accepted(uint32_t peer_ip) override;
  void album_made(const char* user, const char* album) override;

 private:
  PhoneBook& phones_;
  proto::ConnectionEvents* next_;
  std::mutex lock_;
  std::map<std::string, uint64_t> uploads_;  // upload under way (its key) -> its phone
};

}  // namespace tavri::host
