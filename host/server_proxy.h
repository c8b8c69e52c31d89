#pragma once
// Carries server events from connection threads to the user-interface thread
// as queued signals. Every char* a signal carries is a fresh new[] buffer
// (256 bytes for the first parameter, 512 for the second) owned by the single
// connected receiver, which frees it with delete[].

#include <QObject>

class ServerProxy : public QObject {
  Q_OBJECT
 public:
  // Created on first call (thread-safe); call it first on the UI thread.
  static ServerProxy* I();

  void auth_success(const char* user);
  void put_start(const char* user);
  void put_stop(const char* user);
  void put_file_finish(const char* user, const char* path);
  void on_mkdir(const char* user, const char* dir);

 signals:
  void signal_auth_sucess(char* user);
  void signal_put_start(char* user);
  void signal_put_stop(char* user);
  void signal_put_file_finish(char* user, char* fname);
  void signal_on_mkdir(char* user, char* dir);

 private:
  ServerProxy() = default;
};
