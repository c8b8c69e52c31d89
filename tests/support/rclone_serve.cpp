/*
 * Runs an rclone server as a child process and writes the client configuration that reaches it.
 * The constructor fixes the folder, port and configuration file, so a server killed and started
 * again stays reachable through the same remote. Start() launches the process and polls the port,
 * while Kill() also serves the destructor.
 */
#include "tests/support/rclone_serve.h"

#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/waits.h"

namespace {

std::string obscured(const char* password) {
  QProcess obscure;
  obscure.start("rclone", {"obscure", password});
  obscure.waitForFinished(30000);
  // The output ends in a newline, which trimmed() removes so that the value fits on one
  // configuration line.
  return obscure.readAllStandardOutput().trimmed().toStdString();
}

}  // namespace

WebDav::WebDav(const std::string& base, Kind kind) : kind_(kind), base_(base) {
  folder_ = base + "/served";
  make_dirs(folder_);
  port_ = TServer::FreePort();
  conf_ = base + "/rclone.conf";
  if (kind_ == Kind::kSftp) {
    write_file(conf_, "[sftp]\ntype = sftp\nhost = 127.0.0.1\nport = " + std::to_string(port_) +
                          "\nuser = ann\npass = " + obscured("pass-Wd7") + "\n");
  } else {
    write_file(conf_, "[dav]\ntype = webdav\nurl = http://127.0.0.1:" + std::to_string(port_) +
                          "\nvendor = other\nuser = ann\npass = " + obscured("pass-Wd7") + "\n");
  }
}

WebDav::~WebDav() { Kill(); }

bool WebDav::Start() {
  proc_ = std::make_unique<QProcess>();
  proc_->setStandardOutputFile(QProcess::nullDevice());
  // Append keeps the log of earlier starts when a test kills the server and starts it again.
  proc_->setStandardErrorFile(QString::fromStdString(base_ + "/serve.log"), QIODevice::Append);
  proc_->start("rclone", {"serve", kind_ == Kind::kSftp ? "sftp" : "webdav", QString::fromStdString(folder_), "--addr",
                          QString::fromStdString("127.0.0.1:" + std::to_string(port_)), "--user", "ann", "--pass",
                          "pass-Wd7", "--config", "/dev/null"});
  if (!proc_->waitForStarted(10000)) return false;
  return wait_for(
      [&] {
        TClient c(1000);
        // The port is tried only while the process counts as running. The probe connection closes
        // when c goes out of scope.
        return proc_->state() == QProcess::Running && c.Connect(port_);
      },
      30);
}

void WebDav::Kill() {
  if (!proc_) return;
  proc_->kill();
  proc_->waitForFinished(10000);
  // Dropping the process makes pid() answer 0 and a second Kill() do nothing.
  proc_.reset();
}

void WebDav::AddWrongPasswordRemote() {
  write_file(conf_, read_file(conf_) + "[davbad]\ntype = webdav\nurl = http://127.0.0.1:" + std::to_string(port_) +
                        "\nvendor = other\nuser = ann\npass = " + obscured("not-the-password") + "\n");
}
