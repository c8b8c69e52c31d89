#pragma once
// The pairing token the phones sign in with: 8 lower-case hexadecimal
// characters drawn from getrandom(2), kept in token.txt (mode 0600, no
// newline) in the application data folder and reused on every start. The
// token is never logged.

#include <mutex>
#include <string>

namespace tavri::host {

// The token every connection is checked against, under its own lock. Any
// thread.
class PairingToken {
 public:
  void set(const std::string& token);
  std::string get();

 private:
  std::mutex lock_;
  std::string token_;
};

// The token of token.txt, drawn and saved first when the file is missing or
// damaged. Empty when token.txt can neither be read nor created.
std::string load_or_create_token();

// Draws a new token and replaces token.txt atomically. Empty on failure.
std::string replace_token();

// The pairing payload the phone scans: "tv://<addr>,token:<token>", where
// addr is "IP:PORT". Empty when the result would not fit in 255 bytes.
std::string pairing_payload(const std::string& addr, const std::string& token);

// Reads a valid token from `path` without ever creating one (0), or -1.
int read_token(const std::string& path, std::string& out);

// The same on an explicit file, for callers and tests that choose the place.
// token_load_or_create: a valid token in `path` is returned in `out`; a missing
// or damaged file is replaced by a new token. token_create always draws a new
// one. Both answer 0, or -1 (out empty) when the file cannot be read or written.
int token_load_or_create(const std::string& path, std::string& out);
int token_create(const std::string& path, std::string& out);
// A fresh code of the same form as the token, from getrandom(2); empty when
// the random source fails.
std::string draw_pairing_code();
// True for exactly 8 characters of 0-9 a-f.
bool token_is_valid(const std::string& token);

// The texts a program shows before it ends for a token it cannot keep
// ("cant_gen_token") and for a port another program holds ("address_in_use",
// "Another instance is running!" without a catalogue).
std::string cant_gen_token_text();
std::string address_in_use_text();

}  // namespace tavri::host
