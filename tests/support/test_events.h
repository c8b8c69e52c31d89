/*
 * Turns the virtual calls of ConnectionEvents into std::function members, so a test can watch just
 * the events it cares about without writing a subclass. Each override checks its own member and
 * passes the arguments on unchanged, on the thread that raised the event. Nothing here locks, so
 * set the functions before another thread can raise events.
 */
#pragma once
// A receiver of connection events for tests: each event calls the function a
// test set for it, and does nothing otherwise. make_thumbnail answers -1
// unless set.

#include <cstdint>
#include <functional>

#include "protocol/connection_events.h"

class TestEvents : public tavri::proto::ConnectionEvents {
 public:
  std::function<void(const char* user)> on_signed_in;
  std::function<void(int conn, const char* user, const char* access, const char* album, const char* name,
                     int64_t length)>
      on_upload_began;
  // Carries no names, only conn and byte counts. A test that needs the user or file name must
  // remember them by conn from on_upload_began.
  std::function<void(int conn, int64_t written, int64_t length)> on_upload_progressed;
  std::function<void(int conn, const char* user, const char* access, const char* album, const char* name,
                     int64_t written, tavri::proto::UploadResult result, const char* stored_path)>
      on_upload_ended;
  std::function<void(uint32_t peer_ip)> on_wrong_token;
  std::function<void(uint32_t peer_ip)> on_code_accepted;
  std::function<void(const char* user, const char* album)> on_album_made;

  void signed_in(const char* user) override {
    // Calling an empty std::function throws std::bad_function_call, so the check is what makes an
    // unset event harmless. The other overrides rely on it too.
    if (on_signed_in) on_signed_in(user);
  }
  void upload_began(int conn, const char* user, const char* access, const char* album, const char* name,
                    int64_t length) override {
    if (on_upload_began) on_upload_began(conn, user, access, album, name, length);
  }
  void upload_progressed(int conn, int64_t written, int64_t length) override {
    if (on_upload_progressed) on_upload_progressed(conn, written, length);
  }
  void upload_ended(int conn, const char* user, const char* access, const char* album, const char* name,
                    int64_t written, tavri::proto::UploadResult result, const char* stored_path) override {
    if (on_upload_ended) on_upload_ended(conn, user, access, album, name, written, result, stored_path);
  }
  void wrong_token(uint32_t peer_ip) override {
    if (on_wrong_token) on_wrong_token(peer_ip);
  }
  void code_accepted(uint32_t peer_ip) override {
    if (on_code_accepted) on_code_accepted(peer_ip);
  }
  void album_made(const char* user, const char* album) override {
    if (on_album_made) on_album_made(user, album);
  }
};
