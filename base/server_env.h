#pragma once
// The process-wide environment record the sign-in answer reports.

namespace tavri::base {

// The protocol version the sign-in answer reports ("ver").
constexpr const char* kProtocolVersion = "1.0.0";

struct ServerEnv {
  char version[32];
  char platform[32];  // "mac": the phone app reads this text
  char root[512];
};

// Clears the process-wide record and copies version and platform (at most 31
// characters each) from `env`. Call once before any connection thread runs.
void set_server_env(const ServerEnv* env);
// The process-wide record; read-only after setup.
const ServerEnv* server_env();

}  // namespace tavri::base
