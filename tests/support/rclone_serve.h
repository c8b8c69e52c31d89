#pragma once
// Remotes for the second copy's tests: `rclone serve webdav FOLDER` (vendor
// other: no hashes) or `rclone serve sftp FOLDER` on 127.0.0.1 with a user
// and password, and a test rclone configuration naming it "dav" or "sftp".
// The destructor kills the server.

#include <QProcess>

#include <memory>
#include <string>

class WebDav {
 public:
  enum class Kind { kWebDav, kSftp };
  // Serves base/served; writes base/rclone.conf. Nothing runs yet.
  explicit WebDav(const std::string& base, Kind kind = Kind::kWebDav);
  ~WebDav();

  // Starts serving; true once it accepts connections.
  bool Start();
  // SIGKILL and wait.
  void Kill();
  // Adds the remote "davbad": the same server with a wrong password.
  void AddWrongPasswordRemote();
  // The remote's name with its colon: "dav:" or "sftp:".
  std::string remote() const { return kind_ == Kind::kSftp ? "sftp:" : "dav:"; }
  qint64 pid() const { return proc_ ? proc_->processId() : 0; }
  const std::string& folder() const { return folder_; }
  const std::string& conf() const { return conf_; }

 private:
  Kind kind_;
  std::string base_, folder_, conf_;
  int port_ = 0;
  std::unique_ptr<QProcess> proc_;
};
