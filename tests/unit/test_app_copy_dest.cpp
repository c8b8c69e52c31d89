// The second copy's DEST and its settings in the window, with a real Session,
// a real rclone and a real tavri-server for the one-shot command: a folder
// DEST that was copied to and then emptied is refused, and the status line
// says so in plain words; a --copy-to given to a one-shot tavri-server while
// the window runs is taken up (the command says so), and the settings group
// and the status line follow it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QProcess>
#include <QTranslator>

#include <string>

#include "app/second_copy_group.h"
#include "app/second_copy_status.h"
#include "app/translation.h"
#include "host/second_copy.h"
#include "host/session.h"
#include "tests/support/app_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

namespace {

class DestEnv : public AppTestEnv {
 public:
  DestEnv() : AppTestEnv("tavri-app-copy-dest", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/true}) {}
  void SetUp() override {
    AppTestEnv::SetUp();
    en_ = new QTranslator();
    ASSERT_TRUE(app::load_catalogue(*en_, "en_US"));
    QCoreApplication::installTranslator(en_);
    ASSERT_TRUE(write_file(base() + "/rclone.conf", ""));
    qputenv("RCLONE_CONFIG", QByteArray::fromStdString(base() + "/rclone.conf"));
    qputenv("RCLONE_RETRIES", "1");
    ASSERT_GT(start_session(), 0);
  }
  void TearDown() override {
    session().stop(5000);
    QCoreApplication::removeTranslator(en_);
    delete en_;
    AppTestEnv::TearDown();
  }

 private:
  QTranslator* en_ = nullptr;
};

DestEnv* const g_env = static_cast<DestEnv*>(::testing::AddGlobalTestEnvironment(new DestEnv));

// tavri-server run once in this process's environment while the event loop
// goes on (the window's session must see cfg.txt change meanwhile); its
// standard error, or empty when it did not end.
std::string run_one_shot(const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QString::fromStdString(tserver_default_bin()), args);
  if (!p.waitForStarted(10000)) return std::string();
  if (!wait_until([&] { return p.state() == QProcess::NotRunning; }, 60000)) {
    p.kill();
    p.waitForFinished(2000);
    return std::string();
  }
  return p.readAll().toStdString();
}

}  // namespace

TEST(CopyDestWindow, ARefusedDestIsSaidAndAOneShotCopyToIsFollowed) {
  host::Session& s = g_env->session();
  const std::string raw = s.data_folder() + "/ann/public/Trip/raw";
  make_dirs(raw);
  ASSERT_TRUE(write_file(raw + "/IMG_1.jpg", random_bytes(3000, 1)));
  const QString dest = QString::fromStdString(g_env->base() + "/backup");
  const QString other = QString::fromStdString(g_env->base() + "/other");
  QDir().mkpath(dest);
  QDir().mkpath(other);

  host::SecondCopy& copy = s.second_copy();
  app::SecondCopyStatus status(&copy);
  app::SecondCopyGroup group(copy, s.config());
  QString why;
  ASSERT_TRUE(group.apply(dest, QString(), &why)) << why.toStdString();
  ASSERT_TRUE(wait_until([&] { return !copy.running() && copy.status().verified; }, 60000))
      << status.text().toStdString();
  EXPECT_TRUE(path_exists(dest.toStdString() + "/.tavri-copy/library.json"));

  // The folder emptied, as a disk that is not mounted shows its mount point.
  ASSERT_TRUE(QDir(dest).removeRecursively());
  QDir().mkpath(dest);
  copy.requestRun();
  const QString refused = QStringLiteral("The second copy at %1 is not there (is the disk connected?)").arg(dest);
  EXPECT_TRUE(wait_until([&] { return !copy.running() && status.text().startsWith(refused); }, 60000))
      << status.text().toStdString();
  EXPECT_TRUE(QDir(dest).isEmpty());

  const std::string said = run_one_shot({"--copy-to", other, "--history"});
  EXPECT_NE(said.find("took it up"), std::string::npos) << said;
  EXPECT_TRUE(wait_until([&] { return group.destination()->currentText() == other; }, 10000))
      << group.destination()->currentText().toStdString();
  EXPECT_TRUE(
      wait_until([&] { return !copy.running() && copy.status().dest == other && copy.status().verified; }, 60000))
      << status.text().toStdString();
  EXPECT_FALSE(status.text().contains(refused)) << status.text().toStdString();
  EXPECT_TRUE(path_exists(other.toStdString() + "/ann/public/Trip/raw/IMG_1.jpg"));
}
