#pragma once
// Carries server events from connection threads to the user-interface thread
// as queued signals. Every signal carries its texts by value (QString, from
// UTF-8), so any number of receivers may connect, and none frees anything.

#include <QObject>
#include <QString>

class ServerProxy : public QObject {
  Q_OBJECT
 public:
  // Created on first call (thread-safe); call it first on the UI thread.
  static ServerProxy* I();

  // Emit the matching signal; a null text does nothing. Any thread.
  void auth_success(const char* user);
  void put_start(const char* user);
  void put_stop(const char* user);
  void put_file_finish(const char* user, const char* path);
  void on_mkdir(const char* user, const char* dir);

 signals:
  void signal_auth_sucess(const QString& user);
  void signal_put_start(const QString& user);
  void signal_put_stop(const QString& user);
  // `fname` is the stored file's full path (<album>/raw/NAME).
  void signal_put_file_finish(const QString& user, const QString& fname);
  void signal_on_mkdir(const QString& user, const QString& dir);

 private:
  ServerProxy() = default;
};
