#pragma once
// One desktop program per user: the first start owns a lock file and a local
// socket in the user's runtime folder ($XDG_RUNTIME_DIR); a later start finds
// it, asks it to bring its window to the front and ends.
// User-interface thread only.

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

namespace tavri::app {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `folder` empty: QStandardPaths::RuntimeLocation.
  explicit SingleInstance(const QString& folder = QString(), QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this process is the first: it then listens for later starts
  // (activationRequested). False when another one runs; it has then been
  // asked to show its window (notified() tells whether it answered).
  bool claim();
  bool notified() const { return notified_; }

  QString socketPath() const;

 signals:
  // A later start asked for the window.
  void activationRequested();

 private:
  void onConnection();

  QString folder_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
  bool notified_ = false;
};

}  // namespace tavri::app
