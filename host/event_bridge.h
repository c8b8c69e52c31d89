#pragma once
// The bridge from connection events to Qt signals: the receiver of every
// connection's events of one server (after the phone book has counted them),
// it hands each stored file to the session's hook and carries every event to
// the user-interface thread as one queued signal. Every signal carries its texts
// by value, so any number of receivers may connect, and none frees anything.
// The texts a phone sent (user, access, album, file name) are carried as the
// phone's bytes (QByteArray), so that the log can show a name that is not
// UTF-8 as it came; a window decodes them with QString::fromUtf8.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

#include "protocol/connection_events.h"

namespace tavri::host {

class EventBridge : public QObject, public proto::ConnectionEvents {
  Q_OBJECT
 public:
  // Made on the user-interface thread, where its signals belong.
  EventBridge() = default;

  // Called on the connection's thread for every stored file (its socket, the
  // signed-in user and the stored path), before uploadEnded is emitted. Set
  // before the listener starts.
  using StoredHook = std::function<void(int conn, const char* user, const char* stored_path)>;
  void set_stored_hook(StoredHook hook) { stored_hook_ = std::move(hook); }

  // proto::ConnectionEvents, called on connection threads. Null texts are
  // not carried (the event is dropped).
  void signed_in(const char* user) override;
  void upload_began(int conn, const char* user, const char* access, const char* album, const char* name,
                    int64_t length) override;
  void upload_progressed(int conn, int64_t written, int64_t length) override;
  // A stored file goes to the stored hook first, then the signal goes.
  void upload_ended(int conn, const char* user, const char* access, const char* album, const char* name,
                    int64_t written, proto::UploadResult result, const char* stored_path) override;
  void wrong_token(uint32_t peer_ip) override;
  void code_accepted(uint32_t peer_ip) override;
  void album_made(const char* user, const char* album) override;

 signals:
  void signedIn(const QByteArray& user);
  void albumMade(const QByteArray& user, const QByteArray& album);
  // `conn` tells concurrent uploads apart; `access` is "private" or "public";
  // `length` the announced size.
  void uploadBegan(qint64 conn, const QByteArray& user, const QByteArray& access, const QByteArray& album,
                   const QByteArray& name, qint64 length);
  void uploadProgressed(qint64 conn, qint64 received, qint64 length);
  // `result` is a proto::UploadResult (protocol/upload_result.h): stored,
  // disk full, write failed, broken off. `storedPath` is the stored file's
  // full path (<album>/raw/NAME) when stored, else empty.
  void uploadEnded(qint64 conn, const QByteArray& user, const QByteArray& access, const QByteArray& album,
                   const QByteArray& name, qint64 received, int result, const QString& storedPath);
  // The peer's IPv4 address as dotted text ("" when unknown).
  void wrongToken(const QString& peer);
  // A right pairing code from `peer` (dotted text, "" when unknown).
  void codeAccepted(const QString& peer);

 private:
  StoredHook stored_hook_;
};

}  // namespace tavri::host
