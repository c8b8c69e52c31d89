/*
 * Makes one process per folder the first, and turns later starts into a request to it. claim()
 * takes the lock file and then listens on the socket; a start that cannot get the lock connects
 * there, writes a "raise" line and waits for "done". On the first process's side onConnection()
 * emits activationRequested() and answers.
 */
#include "app/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace tavri::app {

namespace {

constexpr int kAnswerWaitMs = 3000;
const char kRaise[] = "raise\n";
const char kDone[] = "done\n";

}  // namespace

SingleInstance::SingleInstance(const QString& folder, QObject* parent) : QObject(parent), folder_(folder) {
  if (folder_.isEmpty()) folder_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();
}

QString SingleInstance::socketPath() const { return folder_ + "/tavri-assistant.socket"; }

bool SingleInstance::claim() {
  QDir().mkpath(folder_);
  lock_ = std::make_unique<QLockFile>(folder_ + "/tavri-assistant.lock");
  lock_->setStaleLockTime(0);  // stale only when its process is gone
  if (lock_->tryLock(0)) {
    // The lock is ours, so a socket file left here belongs to a process that
    // died.
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    // Limits the socket to the same user; it has to be set before listen() to take effect.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->listen(socketPath());
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
    return true;
  }
  // The first one may still be starting: try for a few seconds.
  QElapsedTimer clock;
  clock.start();
  // A connection refused at once costs about the 100 ms sleep, so up to some 30 tries fit into
  // 3000 ms.
  while (clock.elapsed() < kAnswerWaitMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(500)) {
      socket.write(kRaise);
      socket.waitForBytesWritten(500);
      // canReadLine() goes first, because a line already buffered would not wake
      // waitForReadyRead(). A time-out or a closed connection ends the loop with notified_ still
      // false.
      while (socket.canReadLine() || socket.waitForReadyRead(kAnswerWaitMs)) {
        if (socket.readLine() == kDone) {
          notified_ = true;
          break;
        }
      }
      return false;
    }
    QThread::msleep(100);
  }
  return false;
}

void SingleInstance::onConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // Takes whole lines only; a partial one stays buffered until the next readyRead.
      while (socket->canReadLine()) {
        if (socket->readLine() == kRaise) {
          emit activationRequested();
          socket->write(kDone);
          socket->flush();
        }
      }
    });
  }
}

}  // namespace tavri::app
