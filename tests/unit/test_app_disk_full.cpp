// A full disk as the window shows it, offscreen, against the real server on
// a free port, with the album root on a small tmpfs of its own (mounted in a
// private mount namespace, so it goes with the process): the upload that does
// not fit is a problem with what failed, it stays open while the disk is
// still too full and ends once the file would fit again; the backup's
// summary names the failure. Skipped where no mount namespace can be made
// (not root).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTranslator>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/activity_bar.h"
#include "app/mainwindow.h"
#include "app/notifier.h"
#include "app/translation.h"
#include "host/app_paths.h"
#include "host/backup_activity.h"
#include "host/session.h"
#include "tests/support/app_env.h"
#include "tests/support/tclient.h"
#include "tests/support/upload_fixtures.h"

namespace {

const char kToken[] = "d15cf011";
constexpr size_t kDiskBytes = 4 << 20;

class Env : public AppTestEnv {
 public:
  Env() : AppTestEnv("tavri-app-disk-full", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/false}) {}
  void SetUp() override {
    // Before any thread: a mount namespace of our own, where the small disk
    // is mounted.
    mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    AppTestEnv::SetUp();
    if (mounted) {
      root = base() + "/small";
      QDir().mkpath(QString::fromStdString(root));
      const std::string options = "size=" + std::to_string(kDiskBytes);
      mounted = ::mount("tavri-test", root.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    en_ = new QTranslator();
    ASSERT_TRUE(app::load_catalogue(*en_, "en_US"));
    QCoreApplication::installTranslator(en_);
    if (mounted) session().config().set_root(root.c_str());
    port = start_session();
    ASSERT_GT(port, 0);
    session().token().set(kToken);
  }
  void TearDown() override {
    session().stop(5000);
    QCoreApplication::removeTranslator(en_);
    delete en_;
    if (mounted) ::umount2(root.c_str(), MNT_DETACH);
    AppTestEnv::TearDown();
  }
  bool mounted = false;
  std::string root;
  int port = -1;

 private:
  QTranslator* en_ = nullptr;
};
Env* const g_env = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

class RecordingNotifier : public app::Notifier {
 public:
  explicit RecordingNotifier(std::vector<QString>* out) : out_(out) {}
  void notify(const QString&, const QString& body) override { out_->push_back(body); }

 private:
  std::vector<QString>* out_;
};

void push(const std::string& name, const std::string& body) {
  TClient c;
  ASSERT_TRUE(c.Connect(g_env->port));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(kToken, "alice", "public", "Trip", name, body.size())));
  c.SendRaw(body);
  c.ShutdownWrite();
  c.WaitClosed();
}

}  // namespace

TEST(DiskFull, TheProblemStaysWhileTheDiskIsFullAndEndsWhenTheFileWouldFit) {
  if (!g_env->mounted) GTEST_SKIP() << "no mount namespace for a small disk here";
  QFile::remove(QString::fromStdString(host::app_data_path("problems.json")));
  std::vector<QString> notes;
  app::MainWindow window{g_env->session(), app::MainWindow::WithoutStartup{}};
  window.backupActivity()->set_quiet_ms(300);
  window.setNotifier(std::make_unique<RecordingNotifier>(&notes));
  window.show();
  app::ActivityBar* bar = window.activityBar();

  // Most of the disk is taken by something else.
  const std::string filler = g_env->root + "/filler.bin";
  {
    QFile f(QString::fromStdString(filler));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(QByteArray(static_cast<int>(kDiskBytes - (1 << 20)), 'f')),
              static_cast<qint64>(kDiskBytes - (1 << 20)));
  }
  push("small.jpg", random_bytes(20000, 1));
  push("BIG.MP4", random_bytes(2 << 20, 2));
  ASSERT_TRUE(wait_until([&] { return !notes.empty(); }));
  EXPECT_EQ(notes[0].toStdString(), "alice: 1 photo backed up, 1 file not stored: disk full");
  ASSERT_EQ(bar->openProblems(), 1);
  EXPECT_EQ(bar->latestOpenProblem().toStdString(),
            "Disk full: BIG.MP4 from alice was not stored; free space on " + g_env->root);
  const std::string status = window.activityBar()->findChild<QLabel*>("status")->text().toStdString();
  EXPECT_NE(status.find("1 file not stored: disk full"), std::string::npos) << status;

  // Still too full: the problem stays through a few checks of the disk.
  wait_until([] { return false; }, 12000);
  EXPECT_EQ(bar->openProblems(), 1);

  // Room again: it ends by itself; the list keeps it.
  ASSERT_TRUE(QFile::remove(QString::fromStdString(filler)));
  ASSERT_TRUE(wait_until([&] { return bar->openProblems() == 0; }));
  ASSERT_EQ(bar->problems().size(), 1);
  EXPECT_FALSE(bar->problems().last().open());
}
