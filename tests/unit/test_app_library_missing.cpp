// An album folder that is not there as the window shows it, offscreen, with
// a real Session: the album root is a small tmpfs bind-mounted on the root
// in a private mount namespace of this process (so that its files stay
// while it is away). A session started while it is away shows the plain
// problem in the status bar, and ends it by itself once the folder is back.
// Skipped where no mount namespace can be made (not root).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <QApplication>
#include <QTranslator>

#include <memory>
#include <string>
#include <vector>

#include "app/activity_bar.h"
#include "app/mainwindow.h"
#include "app/translation.h"
#include "host/session.h"
#include "store/catalogue.h"
#include "tests/support/app_env.h"
#include "tests/support/tclient.h"
#include "tests/support/upload_fixtures.h"

namespace {

class Env : public AppTestEnv {
 public:
  Env() : AppTestEnv("tavri-app-library-missing", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/false}) {}
  void SetUp() override {
    // Before any thread: a mount namespace of our own.
    in_namespace = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    AppTestEnv::SetUp();
    en_ = new QTranslator();
    ASSERT_TRUE(app::load_catalogue(*en_, "en_US"));
    QCoreApplication::installTranslator(en_);
    if (!in_namespace) return;
    disk = base() + "/disk";
    root = base() + "/usb/Photos";
    ::mkdir(disk.c_str(), 0755);
    ::mkdir((base() + "/usb").c_str(), 0755);
    ::mkdir(root.c_str(), 0755);
    in_namespace = ::mount("tavri-test", disk.c_str(), "tmpfs", 0, "size=4m") == 0;
  }
  void TearDown() override {
    session().stop(5000);
    QCoreApplication::removeTranslator(en_);
    delete en_;
    if (in_namespace) {
      ::umount2(root.c_str(), MNT_DETACH);
      ::umount2(disk.c_str(), MNT_DETACH);
    }
    AppTestEnv::TearDown();
  }
  bool connect_disk() { return ::mount(disk.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0; }
  bool disconnect_disk() { return ::umount2(root.c_str(), 0) == 0; }

  bool in_namespace = false;
  std::string disk;
  std::string root;

 private:
  QTranslator* en_ = nullptr;
};
Env* const g_env = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

}  // namespace

TEST(LibraryMissing, TheWindowSaysTheAlbumFolderIsNotThereUntilItIsBack) {
  if (!g_env->in_namespace) GTEST_SKIP() << "no mount namespace for a disk of its own here";
  // A library with a stored file on the disk.
  ASSERT_TRUE(g_env->connect_disk());
  std::string why;
  ASSERT_EQ(g_env->session().change_root(g_env->root, &why), 0) << why;
  const int port = g_env->start_session();
  ASSERT_GT(port, 0);
  {
    const std::string token = g_env->session().token().get();
    const std::string body = random_bytes(20000, 5);
    TClient c;
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(token, "alice", "private", "Trip", "a.jpg", body.size())));
    ASSERT_TRUE(c.SendRaw(body));
    c.ShutdownWrite();
    c.WaitClosed();
  }
  ASSERT_TRUE(wait_until([] {
    std::shared_ptr<store::Catalogue> cat = g_env->session().catalogue().current();
    store::CatalogueRow row;
    return cat && cat->find({"alice", "private", "Trip", "a.jpg"}, &row) && !row.md5.empty();
  }));
  g_env->session().stop(5000);
  ASSERT_TRUE(g_env->disconnect_disk());

  // The program starts while the disk is away.
  host::Session session(app_session_options());
  const std::string text = "The album folder " + g_env->root + " is not there (is the disk connected?)";
  EXPECT_EQ(session.library_problem(), text);
  ASSERT_GT(app_start_session(session), 0);
  app::MainWindow window{session, app::MainWindow::WithoutStartup{}};
  window.show();
  app::ActivityBar* bar = window.activityBar();
  EXPECT_EQ(bar->openProblems(), 1);
  EXPECT_EQ(bar->latestOpenProblem().toStdString(), text);
  EXPECT_FALSE(session.catalogue().current()) << "no catalogue while its files are away";
  struct stat st;
  EXPECT_NE(::stat((g_env->root + "/kelpbox_data").c_str(), &st), 0) << "nothing made below the disk";

  // Back: the problem ends by itself, the library is served again.
  ASSERT_TRUE(g_env->connect_disk());
  ASSERT_TRUE(wait_until([&] { return bar->openProblems() == 0; }, 15000));
  EXPECT_TRUE(session.library_problem().empty());
  EXPECT_FALSE(bar->problems().last().open());
  ASSERT_TRUE(wait_until([&] {
    std::shared_ptr<store::Catalogue> cat = session.catalogue().current();
    store::CatalogueRow row;
    return cat && cat->find({"alice", "private", "Trip", "a.jpg"}, &row) && row.removed_ms == 0;
  }));
  session.stop(5000);
}
