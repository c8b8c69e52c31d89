// The second copy in the window, against a real server, a real rclone and a
// WebDAV remote served by rclone on 127.0.0.1: the settings group sets it,
// the status bar shows the copy's progress and state, the remote killed in
// the middle of a copy is a problem, and the next copy after it is back
// completes and verifies. "Restore from second copy" on a damaged file's
// problem fetches the file back, and refuses a copy with other bytes.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTranslator>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/activity_bar.h"
#include "app/mainwindow.h"
#include "app/second_copy_group.h"
#include "app/second_copy_status.h"
#include "app/second_copy_view.h"
#include "app/translation.h"
#include "base/fs.h"
#include "host/catalogue_service.h"
#include "host/second_copy.h"
#include "host/second_copy_restore.h"
#include "host/session.h"
#include "store/catalogue.h"
#include "tests/support/app_env.h"
#include "tests/support/rclone_serve.h"
#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

namespace {

// Set on the server in SetUp and sent by push with each upload; the two must agree or the uploads
// are refused.
const char kToken[] = "c0ffee42";

class CopyEnv : public AppTestEnv {
 public:
  CopyEnv() : AppTestEnv("tavri-app-copy", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/true}) {}
  void SetUp() override {
    AppTestEnv::SetUp();
    en_ = new QTranslator();
    ASSERT_TRUE(app::load_catalogue(*en_, "en_US"));
    QCoreApplication::installTranslator(en_);
    // Short rclone retries: a failure ends a run within seconds.
    qputenv("RCLONE_RETRIES", "1");
    qputenv("RCLONE_LOW_LEVEL_RETRIES", "1");
    // The session opens the catalogue, which the copy and the restores read.
    port = start_session();
    ASSERT_GT(port, 0);
    session().token().set(kToken);
  }
  void TearDown() override {
    session().stop(5000);
    QCoreApplication::removeTranslator(en_);
    delete en_;
    AppTestEnv::TearDown();
  }
  int port = -1;

 private:
  QTranslator* en_ = nullptr;
};

CopyEnv* const g_env = static_cast<CopyEnv*>(::testing::AddGlobalTestEnvironment(new CopyEnv));

std::string data_dir() { return g_env->session().data_folder(); }

// One phone upload of `body` as ann/public/Trip/name; waits until it is stored.
void push(const std::string& name, const std::string& body) {
  // The header announces the body's size, the closed write side ends the upload, and the server
  // closes when it is done. The last wait compares the whole content in the album's raw folder, so
  // a file still being written does not pass. A failed ASSERT leaves only this helper, not the
  // calling test.
  TClient c;
  ASSERT_TRUE(c.Connect(g_env->port));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(kToken, "ann", "public", "Trip", name, body.size())));
  ASSERT_TRUE(c.SendRaw(body));
  c.ShutdownWrite();
  ASSERT_TRUE(c.WaitClosed());
  ASSERT_TRUE(wait_until([&] { return read_file(data_dir() + "/ann/public/Trip/raw/" + name) == body; }));
}

class SecondCopyWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = std::make_unique<app::MainWindow>(g_env->session(), app::MainWindow::WithoutStartup{});
    view_ = window_->secondCopy();
    ASSERT_NE(view_, nullptr);
    // Our own retries would start runs of their own in the middle of the test.
    view_->copy()->set_retry_delays_ms({600000});
    window_->show();
  }
  void TearDown() override {
    window_.reset();
    std::string why;
    g_env->session().config().set_copy("", "");
  }
  std::string status_text() { return view_->status()->text().toStdString(); }
  bool has_problem(const std::string& part) { return problem_open(part) != 0; }
  // 1: a problem holding `part` is open, -1: there is one but it ended, 0: none.
  int problem_open(const std::string& part) {
    int seen = 0;
    for (const app::ActivityBar::Problem& p : window_->activityBar()->problems())
      if (p.text.toStdString().find(part) != std::string::npos) seen = p.open() ? 1 : -1;
    return seen;
  }
  std::unique_ptr<app::MainWindow> window_;
  app::SecondCopyView* view_ = nullptr;
};

}  // namespace

TEST_F(SecondCopyWindow, AKilledRemoteIsAProblemAndTheNextCopyCompletes) {
  TempDir d("tavri-app-copy-dav");
  ASSERT_FALSE(d.path.empty());
  // Declared after the temporary folder it serves, so it is destroyed first.
  WebDav dav(d.path);
  qputenv("RCLONE_CONFIG", QByteArray::fromStdString(dav.conf()));
  ASSERT_TRUE(dav.Start());
  // The 4000000 bytes, together with the 400k handed to apply, leave time to see progress and to
  // kill the remote partway.
  const std::string big = random_bytes(4000000, 31);
  push("MOV_1.mov", big);
  push("IMG_1.jpg", random_bytes(20000, 32));

  app::SecondCopyGroup* group = view_->group();
  // The window was built in SetUp, before RCLONE_CONFIG named this remote, so the list has to be
  // read again.
  group->reloadRemotes();
  EXPECT_NE(group->destination()->findText("dav:"), -1) << "the remote is not offered";
  // The group need not be on screen here, and isVisible would then be false in any case.
  // isVisibleTo asks whether the label would show along with its group.
  EXPECT_FALSE(group->notInstalled()->isVisibleTo(group));
  QString why;
  // Applying a destination is enough to start a copy; nothing is clicked before the progress
  // appears.
  ASSERT_TRUE(group->apply("dav:photos", "400k", &why)) << why.toStdString();

  // The copy shows its progress; the remote dies once the big file has begun.
  ASSERT_TRUE(wait_until([&] { return status_text().find("Second copy: copying, ") != std::string::npos; }))
      << status_text();
  EXPECT_NE(status_text().find("%), "), std::string::npos) << status_text();
  ASSERT_TRUE(wait_until([&] { return path_exists(dav.folder() + "/photos/ann/public/Trip/raw/MOV_1.mov"); }));
  // SIGKILL gives the remote no chance to finish or close anything in an orderly way.
  ASSERT_EQ(::kill(static_cast<pid_t>(dav.pid()), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return has_problem("Second copy failed: dav:photos cannot be reached"); }))
      << status_text();
  EXPECT_NE(status_text().find("Second copy failed: dav:photos cannot be reached"), std::string::npos) << status_text();
  EXPECT_NE(group->lastCopy()->text().toStdString().find("failed"), std::string::npos);
  EXPECT_TRUE(group->copyNow()->isEnabled());
  dav.Kill();

  // Back again: "Copy now" copies the rest and verifies it.
  ASSERT_TRUE(dav.Start());
  ASSERT_TRUE(group->apply("dav:photos", "", &why)) << why.toStdString();
  group->copyNow()->click();
  ASSERT_TRUE(wait_until([&] { return status_text().find("Second copy: up to date, ") != std::string::npos; }, 120000))
      << status_text();
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of random bytes.
  EXPECT_TRUE(read_file(dav.folder() + "/photos/ann/public/Trip/raw/MOV_1.mov") == big);
  EXPECT_NE(group->lastCheck()->text().toStdString().find("verified"), std::string::npos)
      << group->lastCheck()->text().toStdString();
  // -1 means the failure is still listed but has ended; 1 would mean it is still open.
  EXPECT_EQ(problem_open("Second copy failed: dav:photos cannot be reached"), -1)
      << "the failure stays open after a copy that succeeded";
}

TEST_F(SecondCopyWindow, RestoreFromTheProblemsListFetchesTheFileBackOnlyWithItsDigest) {
  TempDir d("tavri-app-copy-restore");
  ASSERT_FALSE(d.path.empty());
  ASSERT_TRUE(write_file(d.path + "/rclone.conf", ""));
  qputenv("RCLONE_CONFIG", QByteArray::fromStdString(d.path + "/rclone.conf"));
  const std::string dest = d.path + "/disk";
  make_dirs(dest);
  const std::string body = random_bytes(120000, 41);
  push("IMG_7.jpg", body);
  push("IMG_8.jpg", random_bytes(90000, 42));
  const std::string raw = data_dir() + "/ann/public/Trip/raw/";
  for (const char* name : {"IMG_7.jpg", "IMG_8.jpg"}) {
    ASSERT_TRUE(wait_until([&] {
      store::CatalogueRow row;
      char md5[33] = {};
      return g_env->session().catalogue().current()->find(store::FileKey{"ann", "public", "Trip", name}, &row) &&
             base::fs::file_md5((raw + name).c_str(), md5) == 0 && row.md5 == md5;
    })) << name;
  }
  QString why;
  ASSERT_TRUE(view_->group()->apply(QString::fromStdString(dest), "", &why)) << why.toStdString();
  ASSERT_TRUE(wait_until([&] {
    return status_text().find("Second copy: up to date, verified (") != std::string::npos;
  })) << status_text();

  // Damaged in place, its size and time kept; the same for the copy of another.
  auto damage = [](const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "rot", 3, 500), 3);
    ::close(fd);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  damage(raw + "IMG_7.jpg");
  damage(raw + "IMG_8.jpg");
  damage(dest + "/ann/public/Trip/raw/IMG_8.jpg");
  const std::string rotten8 = read_file(raw + "IMG_8.jpg");

  app::ActivityBar* bar = window_->activityBar();
  bar->addProblem("a problem that is no file");
  bar->addProblem("IMG_7.jpg is damaged", QString(), 0, "ann/public/Trip/IMG_7.jpg");
  bar->addProblem("IMG_8.jpg is damaged", QString(), 0, "ann/public/Trip/IMG_8.jpg");
  bar->showProblems();
  QDialog* log = window_->findChild<QDialog*>("ProblemLog");
  ASSERT_NE(log, nullptr);
  auto* list = log->findChild<QPlainTextEdit*>("list");
  auto* restore = log->findChild<QPushButton*>("restore");
  ASSERT_NE(restore, nullptr);
  auto put_cursor_on = [&](int line) {
    QTextCursor c(list->document()->findBlockByNumber(line));
    list->setTextCursor(c);
  };
  put_cursor_on(0);
  EXPECT_FALSE(restore->isEnabled()) << "offered for a problem that is no file";

  struct Case {
    int line;
    const char* file;
    bool ok;
    std::string after;
  } cases[] = {
      {1, "ann/public/Trip/IMG_7.jpg", true, body},
      {2, "ann/public/Trip/IMG_8.jpg", false, rotten8},
  };
  for (const Case& c : cases) {
    bool done = false;
    bool ok = false;
    QMetaObject::Connection conn = QObject::connect(view_, &app::SecondCopyView::restoreFinished,
                                                    [&](const QString& file, bool r, const QString&) {
                                                      if (file == c.file) {
                                                        done = true;
                                                        ok = r;
                                                      }
                                                    });
    put_cursor_on(c.line);
    ASSERT_TRUE(restore->isEnabled()) << c.file;
    restore->click();
    ASSERT_TRUE(wait_until([&] { return done; })) << c.file;
    QObject::disconnect(conn);
    EXPECT_EQ(ok, c.ok) << c.file;
    EXPECT_TRUE(read_file(raw + std::string(c.file).substr(std::string(c.file).rfind('/') + 1)) == c.after) << c.file;
    if (c.ok) {
      EXPECT_EQ(status_text(), std::string("Restored ") + c.file + " from the second copy");
    }
    // A restored file's problem ends; one whose restore failed stays open.
    const std::string problem = std::string(c.file).substr(std::string(c.file).rfind('/') + 1) + " is damaged";
    EXPECT_EQ(problem_open(problem), c.ok ? -1 : 1) << c.file;
  }
  EXPECT_NE(status_text().find("Second copy: up to date, verified ("), std::string::npos) << status_text();
  EXPECT_TRUE(has_problem("Restore failed: ann/public/Trip/IMG_8.jpg: the second copy's file differs"));
}
