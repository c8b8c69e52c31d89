#pragma once
// Carries server events from connection threads to the user-interface thread
// as queued signals. Every signal carries its texts by value (QString, from
// UTF-8), so any number of receivers may connect, and none frees anything.

#include <QObject>
#include <QString>

#include <cstdint>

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
  // Upload activity (the protocol's evt_put_begin/progress/end), a wrong
  // pairing token, and the end of the start-up index scan. Null texts do
  // nothing. Any thread.
  void upload_begin(int conn, const char* user, const char* access, const char* album, const char* name,
                    int64_t length);
  void upload_progress(int conn, int64_t received, int64_t length);
  void upload_end(int conn, const char* user, const char* access, const char* album, const char* name, int64_t received,
                  int result);
  void bad_token(uint32_t peer_ip);
  void scan_finished();

 signals:
  void signal_auth_sucess(const QString& user);
  void signal_put_start(const QString& user);
  void signal_put_stop(const QString& user);
  // `fname` is the stored file's full path (<album>/raw/NAME).
  void signal_put_file_finish(const QString& user, const QString& fname);
  void signal_on_mkdir(const QString& user, const QString& dir);
  // `conn` tells concurrent uploads apart; `access` is "private" or "public";
  // `length` the announced size.
  void signal_upload_begin(qint64 conn, const QString& user, const QString& access, const QString& album,
                           const QString& name, qint64 length);
  void signal_upload_progress(qint64 conn, qint64 received, qint64 length);
  // `result` is a tput_result (protocol/tcontext.h): stored, disk full,
  // write failed, broken off.
  void signal_upload_end(qint64 conn, const QString& user, const QString& access, const QString& album,
                         const QString& name, qint64 received, int result);
  // The peer's IPv4 address as dotted text ("" when unknown).
  void signal_bad_token(const QString& peer);
  void signal_scan_finished();

 private:
  ServerProxy() = default;
};
