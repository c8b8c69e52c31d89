#pragma once
// Who a pairing code lets in, and what it lets them read.
//
// Two kinds of code open the server. The shared code (token.txt) opens every
// album of every user, as it always has. A phone code belongs to one phone:
// it is bound to the user key it first signs in with, is valid only with that
// user key afterwards, and opens that user's albums (private and public) and
// the public albums of every other user. Another user's private album is
// answered as if it did not exist.
//
// The phone codes themselves live in the host (host/phone_book.h), behind the
// PhoneCodes interface, so that the protocol layer stays free of files and Qt.

#include <cstdint>

namespace tavri::proto {

struct Connection;

// What the code a connection (or a peer address, for plain GET) presented
// opens.
struct ReadScope {
  unsigned char everything;  // 1: the shared code; every album of every user
  char user[128];            // a phone code: the user key it is bound to
  uint64_t phone;            // the phone whose code this is; 0 for the shared code
};

// The outcome of looking a presented code up.
enum class CodeCheck {
  kWrong,    // no code this server knows: a guess, or a phone of another server
  kShared,   // the shared code (while it is on)
  kPhone,    // a phone code, valid with the user key it came with
  kRefused,  // a valid phone code with another user key, or unbound and without one
  kOld,      // a code this server gave out once and ended (forgotten or replaced)
};

// The phone codes of the server, implemented by the host. Any thread; every
// method returns quickly (a first binding writes one small file).
class PhoneCodes {
 public:
  virtual ~PhoneCodes() = default;

  struct Match {
    CodeCheck result = CodeCheck::kWrong;
    uint64_t phone = 0;   // kPhone: the phone
    char user[128] = {};  // kPhone: the user key the code is bound to
  };

  // Looks `code` up among the phone codes, `user` being the user key the
  // request carries (empty when it carries none) and `peer` its address. An
  // unbound code that arrives with a user key is bound to it here. On kPhone
  // the connection `conn` counts as signed in with that phone until
  // released(conn), so that ending the phone's code can end it. Every code
  // is compared in constant time.
  virtual Match match(const char* code, const char* user, uint32_t peer, int conn) = 0;
  // A connection signed in with the shared code as `user`; it is ended when
  // the shared code is turned off.
  virtual void shared_signed_in(int conn, const char* user) = 0;
  // The connection `conn` serves a plain GET on the trust its address got
  // from the phone `phone` (0: the shared code). True when that code still
  // opens: the connection then counts as the phone's until released(conn),
  // so that ending the code ends the GET under way; false when it has ended.
  virtual bool serving_get(int conn, uint64_t phone) = 0;
  // The connection `conn` ends (before its socket is closed).
  virtual void released(int conn) = 0;
};

// Looks the presented `code` up: the shared code of the connection first,
// then its phone codes. Fills ctx->scope on kShared and kPhone.
CodeCheck check_code(Connection* ctx, const char* code, const char* user);

// True when `scope` opens the album of `owner` whose access value is
// `access` ("private" exactly for a private album).
bool scope_opens(const ReadScope& scope, const char* owner, const char* access);

// Records for the sign-in slowdown and the GET trust of ctx->server the
// outcome of a check made after SignInGuard::wait_turn: a right code clears the address's failures,
// makes it trusted for what the code opens and marks the connection signed in
// (ctx->idle); a known code (refused or old) is not counted; a wrong one is. `given`/`len` only feed the log line.
void record_code_check(Connection* ctx, CodeCheck result, const char* given, long len);

}  // namespace tavri::proto
