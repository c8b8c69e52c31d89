#pragma once
// The process-wide environment record the sign-in answer reports.

struct _tge_env {
  char version[32];
  char platform[32];  // "mac": the phone app reads this text
  char root[512];
};

// Clears the process-wide record and copies version and platform (at most 31
// characters each) from `env`. Call once before any connection thread runs.
void tge_server_setup(const _tge_env* env);
// The process-wide record; read-only after setup.
const _tge_env* tge_env_get();
