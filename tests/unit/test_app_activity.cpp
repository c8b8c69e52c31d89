#include <sys/stat.h>

// What the window shows of arriving backups, offscreen, against the real
// server on a free port: the status bar while a phone sends and after it has
// finished (one line per user while several send), the problems the user
// can act on and how they end, what a restart shows again (each user's last
// backup from the catalogue's history, the open problems), the album tree following
// uploads and sign-ins, the album counts, the empty state, and the
// notification reaching a stand-in notification service on a private
// session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTranslator>
#include <QTreeWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/activity_bar.h"
#include "app/album_panel.h"
#include "app/desktop_session.h"
#include "app/mainwindow.h"
#include "app/notifier.h"
#include "app/pairing_dialog.h"
#include "app/translation.h"
#include "host/app_paths.h"
#include "host/backup_activity.h"
#include "host/catalogue_service.h"
#include "host/session.h"
#include "tests/support/app_env.h"
#include "tests/support/log_lines.h"
#include "tests/support/tclient.h"
#include "tests/support/upload_fixtures.h"

namespace {

const char kToken[] = "7c7c7c7c";

size_t log_count(const std::string& part) {
  size_t n = 0;
  for (const std::string& line : log_lines())
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

// The stand-in for the desktop's notification service.
class NotificationStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Shown {
    QString app, summary, body;
  };
  std::vector<Shown> shown;
 public slots:
  uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body, const QStringList&,
              const QVariantMap&, int) {
    shown.push_back({app, summary, body});
    return static_cast<uint>(shown.size());
  }
};

// The English catalogue, the captured log, a private session bus (when
// dbus-daemon can be started; set before anything opens the session bus) and
// the server on a free port, for the whole executable.
class ActivityEnv : public AppTestEnv {
 public:
  ActivityEnv() : AppTestEnv("tavri-app-activity", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/false}) {}
  void SetUp() override {
    bus_ = std::make_unique<QProcess>();
    bus_->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (bus_->waitForStarted(10000) && bus_->waitForReadyRead(10000)) {
      bus_address = QString::fromUtf8(bus_->readLine()).trimmed();
      qputenv("DBUS_SESSION_BUS_ADDRESS", bus_address.toUtf8());
    }
    AppTestEnv::SetUp();
    en_ = new QTranslator();
    ASSERT_TRUE(app::load_catalogue(*en_, "en_US"));
    QCoreApplication::installTranslator(en_);
    log_lines_collect();
    port = start_session();
    ASSERT_GT(port, 0);
    session().token().set(kToken);
  }
  void TearDown() override {
    session().stop(5000);
    log_lines_stop();
    QCoreApplication::removeTranslator(en_);
    delete en_;
    AppTestEnv::TearDown();
    if (bus_->state() != QProcess::NotRunning) {
      bus_->kill();
      bus_->waitForFinished(5000);
    }
  }
  QString bus_address;
  int port = -1;

 private:
  std::unique_ptr<QProcess> bus_;
  QTranslator* en_ = nullptr;
};

ActivityEnv* const g_env = static_cast<ActivityEnv*>(::testing::AddGlobalTestEnvironment(new ActivityEnv));

// Lets queued events and timers run for `ms` (no result depends on the time).
void pump(int ms) {
  wait_until([] { return false; }, ms);
}

class RecordingNotifier : public app::Notifier {
 public:
  explicit RecordingNotifier(std::vector<QString>* out) : out_(out) {}
  void notify(const QString& title, const QString& body) override { out_->push_back(title + "|" + body); }

 private:
  std::vector<QString>* out_;
};

app::AlbumTreeItem* find_album(QTreeWidget* tree, const QString& album) {
  for (QTreeWidgetItem* it : tree->findItems(album, Qt::MatchExactly | Qt::MatchRecursive))
    if (auto* a = dynamic_cast<app::AlbumTreeItem*>(it)) return a;
  return nullptr;
}

// A fresh album root (with its own catalogue) and window per test; the
// backup ends 300 ms after the last upload instead of 30 s.
class Activity : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root_ = g_env->base() + "/roots/r" + std::to_string(n++);
    std::string why;
    ASSERT_EQ(g_env->session().change_root(root_, &why), 0) << why;
    data_ = root_ + "/kelpbox_data";
    // Each test starts without the problems an earlier one left open.
    QFile::remove(QString::fromStdString(host::app_data_path("problems.json")));
    window_ = std::make_unique<app::MainWindow>(g_env->session(), app::MainWindow::WithoutStartup{});
    window_->backupActivity()->set_quiet_ms(300);
    window_->setNotifier(std::make_unique<RecordingNotifier>(&notes_));
    window_->show();
  }
  // The session outlives the test: a backup still open ends here, so that
  // the next test's uploads begin backups of their own.
  void TearDown() override {
    window_.reset();
    g_env->session().activity().finish_all();
  }

  QLabel* status() { return window_->activityBar()->findChild<QLabel*>("status"); }
  QLabel* totals() { return window_->activityBar()->findChild<QLabel*>("totals"); }
  QProgressBar* progress() { return window_->activityBar()->findChild<QProgressBar*>("progress"); }
  QTreeWidget* tree() { return window_->albumPanel()->findChild<QTreeWidget*>("treeWidget"); }
  std::string status_text() { return status()->text().toStdString(); }

  // One whole upload on its own connection; waits until the server closed it.
  void push(const std::string& user, const std::string& access, const std::string& album, const std::string& name,
            const std::string& body) {
    TClient c;
    ASSERT_TRUE(c.Connect(g_env->port));
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(kToken, user, access, album, name, body.size())));
    ASSERT_TRUE(c.SendRaw(body));
    c.ShutdownWrite();
    ASSERT_TRUE(c.WaitClosed());
  }
  // A sign-in by "auth" from `source`; true when the server accepted the code.
  bool sign_in(const std::string& token, const std::string& source = "127.0.0.1") {
    TClient c;
    if (!c.ConnectFrom(source, g_env->port)) return false;
    if (!c.SendHeaders({{"cmd", "auth"}, {"user", "carol"}, {"token", token}})) return false;
    std::string block;
    return c.ReadHeaderBlock(&block) && block.find("authr:1") != std::string::npos;
  }
  // An upload that ends before its announced length.
  void push_cut_off(const std::string& user, const std::string& name) {
    TClient c;
    ASSERT_TRUE(c.Connect(g_env->port));
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(kToken, user, "public", "Trip", name, 100000)));
    ASSERT_TRUE(c.SendRaw(random_bytes(1000, 3)));
    c.Close();
  }
  int open_problems() { return window_->activityBar()->openProblems(); }
  void wait_backup_ended() {
    ASSERT_TRUE(wait_until([&] {
      return window_->backupActivity()->sessions().isEmpty() && window_->backupActivity()->uploads().isEmpty();
    }));
  }

  std::string root_;
  std::string data_;
  std::vector<QString> notes_;
  std::unique_ptr<app::MainWindow> window_;
};

}  // namespace

TEST_F(Activity, UploadShowsItsNameAndAMovingProgressThenTheSummary) {
  const size_t kSize = 4 << 20;
  const std::string body = random_bytes(kSize, 42);
  TClient c;
  ASSERT_TRUE(c.Connect(g_env->port));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(kToken, "alice", "public", "Camera", "IMG_0042.HEIC", kSize)));
  std::vector<int> seen;
  const size_t kPiece = kSize / 16;
  for (size_t sent = 0; sent + kPiece < kSize; sent += kPiece) {
    ASSERT_TRUE(c.SendRaw(body.data() + sent, kPiece));
    const int before = seen.empty() ? 0 : seen.back();
    // Progress events come at most every 100 ms: wait for the next one.
    wait_until([&] { return progress()->isVisible() && progress()->value() > before; }, 2000);
    if (progress()->isVisible()) seen.push_back(progress()->value());
    EXPECT_EQ(status_text(), "Receiving IMG_0042.HEIC from alice (Camera)");
    EXPECT_EQ(status()->textFormat(), Qt::PlainText);
  }
  ASSERT_GE(seen.size(), 3u) << "the progress bar did not move";
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_GT(seen.back(), seen.front());
  EXPECT_LT(seen.back(), 1000);
  EXPECT_NE(totals()->text().toStdString().find("0 files, "), std::string::npos) << totals()->text().toStdString();

  const size_t done = (kSize / kPiece - 1) * kPiece;
  ASSERT_TRUE(c.SendRaw(body.data() + done, kSize - done));
  c.ShutdownWrite();
  ASSERT_TRUE(c.WaitClosed());
  wait_backup_ended();
  EXPECT_EQ(status_text().rfind("Last backup: alice, 1 file (4.2 MB), ", 0), 0u) << status_text();
  EXPECT_FALSE(progress()->isVisible());
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], "Tavri Assistant|alice: 1 photo backed up");
}

// Each upload ends in its own way; the bar shows the problem, in plain text,
// and keeps it in the list behind its button.
TEST_F(Activity, ProblemsTheUserCanActOn) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct Case {
    const char* what;
    std::function<void()> act;
    std::string shown;
  };
  const Case cases[] = {
      {"disk full (a 64 KiB file size limit)",
       [&] {
         signal(SIGXFSZ, SIG_IGN);
         struct rlimit small = saved;
         small.rlim_cur = 64 << 10;
         ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
         push("alice", "private", "Camera", "IMG_0042.HEIC", random_bytes(256 << 10, 7));
         ASSERT_TRUE(wait_until([&] { return !window_->activityBar()->problems().isEmpty(); }));
         ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
       },
       "Disk full: IMG_0042.HEIC from alice was not stored; free space on " + root_},
      {"cut off, with a name that looks like markup",
       [&] {
         TClient c;
         ASSERT_TRUE(c.Connect(g_env->port));
         ASSERT_TRUE(c.SendHeaders(tclient_push_headers(kToken, "bob", "public", "Trip", "<b>big<b>.mp4", 100000)));
         ASSERT_TRUE(c.SendRaw(random_bytes(1000, 3)));
         c.Close();
       },
       "<b>big<b>.mp4 from bob was cut off before it was complete and was not stored"},
      {"a phone with an old pairing code",
       [&] {
         TClient c;
         ASSERT_TRUE(c.Connect(g_env->port));
         ASSERT_TRUE(c.SendHeaders({{"cmd", "auth"}, {"user", "carol"}, {"token", "0badc0de"}}));
         std::string block;
         ASSERT_TRUE(c.ReadHeaderBlock(&block));
       },
       "A phone with an old pairing code tried to connect from 127.0.0.1: scan the new code"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    ++n;
    ASSERT_TRUE(wait_until([&] { return window_->activityBar()->problems().size() == n; }))
        << window_->activityBar()->problems().last().text.toStdString();
    EXPECT_EQ(window_->activityBar()->problems().last().text.toStdString(), c.shown);
    EXPECT_EQ(status_text(), c.shown);
    EXPECT_EQ(status()->textFormat(), Qt::PlainText);
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  // Nothing was stored anywhere, and the list is behind the button.
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(data_ + "/alice/private/Camera/raw/IMG_0042.HEIC")));
  auto* button = window_->activityBar()->findChild<QToolButton*>("problems");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->isVisible());
  EXPECT_NE(button->toolTip().indexOf("&lt;b&gt;big&lt;b&gt;.mp4"), -1) << button->toolTip().toStdString();
  button->click();
  auto* list = window_->findChild<QPlainTextEdit*>("list");
  ASSERT_NE(list, nullptr);
  for (const Case& c : cases) EXPECT_NE(list->toPlainText().indexOf(QString::fromStdString(c.shown)), -1);
  // The same phone retrying is one entry, not a flood.
  cases[2].act();
  pump(300);
  EXPECT_EQ(window_->activityBar()->problems().size(), n);
}

// An album whose folder went away under the window: opening it is a problem
// the user is told of, not a silent nothing.
TEST_F(Activity, AFolderThatCannotBeOpenedIsAProblem) {
  const std::string album = data_ + "/gina/public/Gone";
  QDir().mkpath(QString::fromStdString(album));
  ASSERT_TRUE(wait_until([&] { return find_album(tree(), "Gone") != nullptr; }));
  app::AlbumTreeItem* item = find_album(tree(), "Gone");
  ASSERT_TRUE(QDir(QString::fromStdString(album)).removeRecursively());
  emit tree()->itemDoubleClicked(item, 0);
  ASSERT_EQ(window_->activityBar()->problems().size(), 1);
  EXPECT_EQ(window_->activityBar()->problems().last().text.toStdString(), "Cannot open the folder " + album);
  EXPECT_EQ(status_text(), "Cannot open the folder " + album);
}

TEST_F(Activity, NewAlbumsOfAKnownUserAppearAndCountsMatch) {
  const std::string a = random_bytes(30000, 1), b = random_bytes(50000, 2), v = random_bytes(70000, 3);
  push("frank", "public", "Camera", "IMG_0001.JPG", a);
  ASSERT_TRUE(wait_until([&] { return find_album(tree(), "Camera") != nullptr; }));
  tree()->expandAll();
  push("frank", "private", "Screenshots", "shot.png", b);
  push("frank", "private", "Screenshots", "clip.mp4", v);
  ASSERT_TRUE(wait_until([&] {
    app::AlbumTreeItem* s = find_album(tree(), "Screenshots");
    return s != nullptr && s->data(1, app::AlbumTreeItem::kVideosRole).toInt() == 1;
  }));
  app::AlbumTreeItem* shots = find_album(tree(), "Screenshots");
  EXPECT_EQ(shots->data(1, app::AlbumTreeItem::kPhotosRole).toInt(), 1);
  EXPECT_EQ(shots->data(1, app::AlbumTreeItem::kBytesRole).toLongLong(), static_cast<qlonglong>(b.size() + v.size()));
  EXPECT_EQ(shots->text(1).toStdString().rfind("1 photo \u00B7 1 video \u00B7 120 kB \u00B7 last ", 0), 0u)
      << shots->text(1).toStdString();
  app::AlbumTreeItem* camera = find_album(tree(), "Camera");
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->data(1, app::AlbumTreeItem::kPhotosRole).toInt(), 1);
  EXPECT_EQ(camera->data(1, app::AlbumTreeItem::kBytesRole).toLongLong(), static_cast<qlonglong>(a.size()));
  // The user stayed expanded through the rebuild that brought the new album.
  EXPECT_TRUE(tree()->topLevelItem(0)->isExpanded());

  // An album made by hand inside an access folder the tree already shows.
  QDir().mkpath(QString::fromStdString(data_ + "/frank/private/Handmade"));
  EXPECT_TRUE(wait_until([&] { return find_album(tree(), "Handmade") != nullptr; }));
  wait_backup_ended();
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], "Tavri Assistant|frank: 2 photos and 1 video backed up");
}

// With the album root in the application data folder (the default) that
// folder is watched: a sign-in, and a file of ours changing there (as token.txt
// does on "New pairing code"), must rebuild nothing. A sign-in leaves cfg.txt
// as it was.
TEST_F(Activity, SignInKeepsExpansionSelectionAndBuildsNothing) {
  window_.reset();
  std::string why;
  ASSERT_EQ(g_env->session().change_root(host::app_data_folder(), &why), 0) << why;
  data_ = g_env->session().data_folder();
  for (const char* album : {"a1", "a2", "a3"}) QDir().mkpath(QString::fromStdString(data_ + "/dan/public/" + album));
  window_ = std::make_unique<app::MainWindow>(g_env->session(), app::MainWindow::WithoutStartup{});
  window_->show();
  tree()->expandAll();
  tree()->setCurrentItem(find_album(tree(), "a2"));
  const size_t rebuilds = log_count("refresh album");
  const size_t changes = log_count("on_directory_changed:");
  const std::string cfg = host::app_data_path("cfg.txt");
  struct stat before {};
  ASSERT_EQ(::stat(cfg.c_str(), &before), 0);

  TClient c;
  ASSERT_TRUE(c.Connect(g_env->port));
  ASSERT_TRUE(c.SendHeaders({{"cmd", "auth"}, {"user", "dan"}, {"token", kToken}}));
  std::string block;
  ASSERT_TRUE(c.ReadHeaderBlock(&block));
  EXPECT_NE(block.find("authr:1"), std::string::npos);
  pump(200);
  struct stat after {};
  ASSERT_EQ(::stat(cfg.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  {
    QFile touched(QString::fromStdString(host::app_data_path("touched.txt")));
    ASSERT_TRUE(touched.open(QIODevice::WriteOnly));
    touched.write("x");
  }
  // The watcher saw the folder change, and the settle time passed.
  ASSERT_TRUE(wait_until([&] { return log_count("on_directory_changed:") > changes; }));
  pump(500);
  EXPECT_EQ(log_count("refresh album"), rebuilds);
  EXPECT_TRUE(tree()->topLevelItem(0)->isExpanded());
  EXPECT_TRUE(tree()->topLevelItem(0)->child(0)->isExpanded());
  ASSERT_NE(tree()->currentItem(), nullptr);
  EXPECT_EQ(tree()->currentItem()->text(0), "a2");
}

TEST_F(Activity, UsersAndAlbumsInNameOrderAndTheEmptyState) {
  auto* panel = window_->albumPanel();
  EXPECT_TRUE(panel->showsEmptyState());
  auto* hint = panel->findChild<QLabel*>("emptyText");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->text(), "No photos yet. Scan the pairing code with the Tavri app.");
  EXPECT_TRUE(hint->isVisible());
  EXPECT_FALSE(tree()->isVisible());
  auto* show = panel->findChild<QPushButton*>("showPairing");
  ASSERT_NE(show, nullptr);
  EXPECT_EQ(show->text(), "Show pairing code");
  show->click();
  app::PairingDialog* dialog = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<app::PairingDialog*>(w)) dialog = d->isVisible() ? d : dialog;
  ASSERT_NE(dialog, nullptr);
  dialog->close();

  for (const char* p : {"bob/public/x", "carol/public/y", "alice/public/img10", "alice/public/img9",
                        "alice/public/Beach", "Zoe/private/z"}) {
    QDir().mkpath(QString::fromStdString(data_ + "/" + p));
  }
  ASSERT_TRUE(wait_until([&] { return tree()->topLevelItemCount() == 4 && !panel->showsEmptyState(); }));
  EXPECT_TRUE(tree()->isVisible());
  std::vector<std::string> users;
  for (int i = 0; i < tree()->topLevelItemCount(); ++i) users.push_back(tree()->topLevelItem(i)->text(0).toStdString());
  EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob", "carol", "Zoe"}));
  QTreeWidgetItem* pub = tree()->topLevelItem(0)->child(0);
  std::vector<std::string> albums;
  for (int i = 0; i < pub->childCount(); ++i) albums.push_back(pub->child(i)->text(0).toStdString());
  EXPECT_EQ(albums, (std::vector<std::string>{"Beach", "img9", "img10"}));
  EXPECT_EQ(pub->child(0)->text(1), "no files yet");
}

// The notification of an ended backup goes through the session bus to the
// freedesktop notification service; with no such service nothing is sent
// and nothing is logged.
// A backup with failures says so: the notification and the status bar name
// the files that were not stored and why, never only what was stored.
TEST_F(Activity, ABackupWithFailuresSaysWhatWasNotStored) {
  push("fay", "public", "Trip", "a.jpg", random_bytes(1000, 8));
  for (int i = 0; i < 2; ++i) {
    TClient c;
    ASSERT_TRUE(c.Connect(g_env->port));
    const std::string name = "cut" + std::to_string(i) + ".mp4";
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(kToken, "fay", "public", "Trip", name, 100000)));
    ASSERT_TRUE(c.SendRaw(random_bytes(1000, 9)));
    c.Close();
  }
  ASSERT_TRUE(wait_until([&] { return !notes_.empty(); }));
  wait_backup_ended();
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], "Tavri Assistant|fay: 1 photo backed up, 2 files not stored: cut off before complete");
  EXPECT_NE(status_text().find("; 2 files not stored: cut off before complete"), std::string::npos) << status_text();
  EXPECT_EQ(status_text().rfind("Last backup: fay, 1 file (", 0), 0u) << status_text();

  // Nothing stored at all: the notification still comes, and says so.
  {
    TClient c;
    ASSERT_TRUE(c.Connect(g_env->port));
    ASSERT_TRUE(c.SendHeaders(tclient_push_headers(kToken, "gus", "public", "Trip", "big.mov", 100000)));
    ASSERT_TRUE(c.SendRaw(random_bytes(1000, 10)));
    c.Close();
  }
  ASSERT_TRUE(wait_until([&] { return notes_.size() >= 2; }));
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[1], "Tavri Assistant|gus: 1 file not stored: cut off before complete");
}

// Paused receiving shows in the status bar with the connections it refused,
// and is remembered across a restart.
TEST_F(Activity, PausedReceivingShowsAndIsRemembered) {
  app::SessionOptions options;
  options.use_tray = false;
  window_.reset();
  window_ = std::make_unique<app::MainWindow>(g_env->session(), options);
  auto* session = window_->findChild<app::DesktopSession*>();
  ASSERT_NE(session, nullptr);
  session->setPaused(true);
  ASSERT_TRUE(wait_until([&] { return status_text().rfind("Receiving is paused", 0) == 0; })) << status_text();
  EXPECT_EQ(status_text(), "Receiving is paused: phones cannot back up (0 refused since)");
  {
    TClient c;
    ASSERT_TRUE(c.Connect(g_env->port));
    EXPECT_TRUE(c.WaitClosed());
  }
  ASSERT_TRUE(wait_until([&] { return status_text().find("(1 refused since)") != std::string::npos; }))
      << status_text();

  // A new window (a restart of the program) starts paused.
  window_.reset();
  g_env->session().set_paused(false);
  window_ = std::make_unique<app::MainWindow>(g_env->session(), options);
  EXPECT_TRUE(g_env->session().paused());
  window_->findChild<app::DesktopSession*>()->setPaused(false);
  EXPECT_FALSE(g_env->session().paused());
  ASSERT_TRUE(wait_until([&] { return status_text().rfind("Receiving is paused", 0) != 0; })) << status_text();
}

TEST_F(Activity, NotificationReachesTheNotificationService) {
  if (g_env->bus_address.isEmpty()) GTEST_SKIP() << "dbus-daemon could not be started";
  QDBusConnection standin_bus = QDBusConnection::connectToBus(g_env->bus_address, "standin");
  ASSERT_TRUE(standin_bus.isConnected());
  NotificationStandIn standin;
  ASSERT_TRUE(standin_bus.registerObject("/org/freedesktop/Notifications", &standin, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(standin_bus.registerService("org.freedesktop.Notifications"));
  window_->setNotifier(std::make_unique<app::DBusNotifier>());

  push("erin", "public", "Trip", "a.jpg", random_bytes(1000, 4));
  push("erin", "public", "Trip", "b.mov", random_bytes(2000, 5));
  wait_backup_ended();
  ASSERT_TRUE(wait_until([&] { return !standin.shown.empty(); }));
  ASSERT_EQ(standin.shown.size(), 1u);
  EXPECT_EQ(standin.shown[0].app, "Tavri Assistant");
  EXPECT_EQ(standin.shown[0].summary, "Tavri Assistant");
  EXPECT_EQ(standin.shown[0].body, "erin: 1 photo and 1 video backed up");

  standin_bus.unregisterService("org.freedesktop.Notifications");
  ASSERT_TRUE(wait_until([] {
    return !QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications").value();
  }));
  const size_t warnings = log_count("DBus") + log_count("D-Bus");
  app::DBusNotifier().notify("title", "body");
  pump(300);
  EXPECT_EQ(standin.shown.size(), 1u);
  EXPECT_EQ(log_count("DBus") + log_count("D-Bus"), warnings);
  QDBusConnection::disconnectFromBus("standin");
}

// A problem ends when its cause is gone, and only then; the list keeps it,
// marked resolved.
TEST_F(Activity, ProblemsEndWhenTheirCauseIsGone) {
  struct Case {
    const char* what;
    std::function<void()> cause;
    std::string shown;
    std::function<void()> unrelated;  // leaves the problem open
    std::function<void()> resolve;
  };
  const Case cases[] = {
      {"an old code, then the right one by auth from the same address", [&] { EXPECT_FALSE(sign_in("0badc0de")); },
       "A phone with an old pairing code tried to connect from 127.0.0.1: scan the new code",
       [&] { EXPECT_TRUE(sign_in(kToken, "127.0.0.2")); }, [&] { EXPECT_TRUE(sign_in(kToken)); }},
      {"an old code, then an upload with the right one", [&] { EXPECT_FALSE(sign_in("0badc0de")); },
       "A phone with an old pairing code tried to connect from 127.0.0.1: scan the new code",
       [&] { EXPECT_FALSE(sign_in("0badc0de", "127.0.0.3")); },
       [&] { push("carol", "public", "Trip", "ok.jpg", random_bytes(500, 5)); }},
      {"a cut-off file, then the same file whole", [&] { push_cut_off("hal", "clip.mp4"); },
       "clip.mp4 from hal was cut off before it was complete and was not stored",
       [&] { push("hal", "public", "Trip", "other.mp4", random_bytes(800, 6)); },
       [&] { push("hal", "public", "Trip", "clip.mp4", random_bytes(900, 7)); }},
  };
  int kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window_->activityBar()->dismissProblems();
    c.cause();
    ++kept;
    ASSERT_TRUE(wait_until([&] { return open_problems() == 1; }));
    EXPECT_EQ(window_->activityBar()->latestOpenProblem().toStdString(), c.shown);
    EXPECT_EQ(status_text(), c.shown);
    c.unrelated();
    // Whatever the unrelated action raised stays open too; ours must.
    pump(300);
    bool still_open = false;
    for (const auto& p : window_->activityBar()->problems())
      still_open = still_open || (p.open() && p.text.toStdString() == c.shown);
    EXPECT_TRUE(still_open) << "ended by something that was not its cause";
    window_->activityBar()->dismissProblems();
    kept = window_->activityBar()->problems().size();
    c.cause();
    ASSERT_TRUE(wait_until([&] { return open_problems() == 1; }));
    ++kept;
    c.resolve();
    ASSERT_TRUE(wait_until([&] { return open_problems() == 0; })) << status_text();
    EXPECT_NE(status_text(), c.shown);
    ASSERT_EQ(window_->activityBar()->problems().size(), kept);
    EXPECT_EQ(window_->activityBar()->problems().last().text.toStdString(), c.shown);
    EXPECT_FALSE(window_->activityBar()->problems().last().open());
  }
  // The list shows the history, the resolved ones marked.
  auto* button = window_->activityBar()->findChild<QToolButton*>("problems");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), QString::fromUtf8("\u26A0 0"));
  button->click();
  auto* list = window_->findChild<QPlainTextEdit*>("list");
  ASSERT_NE(list, nullptr);
  EXPECT_NE(list->toPlainText().indexOf("clip.mp4 from hal was cut off"), -1);
  EXPECT_NE(list->toPlainText().indexOf("(resolved "), -1) << list->toPlainText().toStdString();

  // A problem whose cause does not go: the person dismisses it from the list.
  push_cut_off("ida", "never.mov");
  ASSERT_TRUE(wait_until([&] { return open_problems() == 1; }));
  EXPECT_EQ(button->text(), QString::fromUtf8("\u26A0 1"));
  auto* dismiss = window_->findChild<QPushButton*>("dismiss");
  ASSERT_NE(dismiss, nullptr);
  dismiss->click();
  EXPECT_EQ(open_problems(), 0);
  EXPECT_EQ(button->text(), QString::fromUtf8("\u26A0 0"));
  EXPECT_NE(status_text(), "never.mov from ida was cut off before it was complete and was not stored");
}

// Two phones sending at once: one line per user, each with its own counts.
TEST_F(Activity, SeveralPhonesAtOnceGiveOneLinePerUser) {
  // The backups stay open for the whole test.
  window_->backupActivity()->set_quiet_ms(60000);
  TClient bob;
  ASSERT_TRUE(bob.Connect(g_env->port));
  const std::string big = random_bytes(50000, 11);
  ASSERT_TRUE(bob.SendHeaders(tclient_push_headers(kToken, "bob", "public", "Trip", "IMG_B.JPG", big.size())));
  ASSERT_TRUE(bob.SendRaw(big.data(), 20000));
  for (int i = 0; i < 11; ++i)
    push("alice", "public", "Camera", "IMG_" + std::to_string(100 + i) + ".JPG", random_bytes(1000, 20 + i));
  ASSERT_TRUE(wait_until([&] {
    const QStringList lines = status()->text().split('\n');
    return lines.size() == 2 && lines[1].startsWith(QString::fromUtf8("Backing up from bob\u2026 0 files, "));
  })) << status_text();
  QStringList lines = status()->text().split('\n');
  EXPECT_EQ(lines[0].toStdString(), "Backing up from alice\u2026 11 files, 11 kB so far");
  EXPECT_FALSE(progress()->isVisible());
  EXPECT_FALSE(totals()->isVisible());

  ASSERT_TRUE(bob.SendRaw(big.data() + 20000, big.size() - 20000));
  bob.ShutdownWrite();
  ASSERT_TRUE(bob.WaitClosed());
  ASSERT_TRUE(wait_until([&] { return status()->text().contains(QString::fromUtf8("bob\u2026 1 file")); }))
      << status_text();
  lines = status()->text().split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0].toStdString(), "Backing up from alice\u2026 11 files, 11 kB so far");
  EXPECT_EQ(lines[1].toStdString(), "Backing up from bob\u2026 1 file, 50 kB so far");
}

// A restart (a new window over the same data folder and catalogue) shows
// each user's last backup from the history and the problem still open, and
// the album tree expanded as it was.
TEST_F(Activity, ARestartShowsTheLastBackupsAndTheOpenProblems) {
  QSettings().remove("albums/expanded");
  app::SessionOptions options;
  options.use_tray = false;
  window_.reset();
  window_ = std::make_unique<app::MainWindow>(g_env->session(), options);
  window_->backupActivity()->set_quiet_ms(300);
  push("alice", "public", "Camera", "a1.jpg", random_bytes(3000, 30));
  push("alice", "public", "Camera", "a2.jpg", random_bytes(4000, 31));
  ASSERT_TRUE(wait_until([&] { return window_->activityBar()->lastBackups().size() == 1; }));
  push("bob", "private", "Trip", "b1.mp4", random_bytes(5000, 32));
  ASSERT_TRUE(wait_until([&] { return window_->activityBar()->lastBackups().size() == 2; }));
  EXPECT_FALSE(sign_in("0badc0de"));
  ASSERT_TRUE(wait_until([&] { return open_problems() == 1; }));
  const std::string problem = "A phone with an old pairing code tried to connect from 127.0.0.1: scan the new code";
  // The person opens alice's albums.
  ASSERT_TRUE(wait_until([&] { return tree()->topLevelItemCount() == 2; }));
  tree()->topLevelItem(0)->setExpanded(true);
  tree()->topLevelItem(0)->child(0)->setExpanded(true);

  window_.reset();
  // The history is read from the catalogue's file again.
  g_env->session().restart_catalogue();
  window_ = std::make_unique<app::MainWindow>(g_env->session(), options);
  ASSERT_EQ(window_->activityBar()->lastBackups().size(), 2);
  const host::BackupSummary alice = window_->activityBar()->lastBackups()[0];
  const host::BackupSummary bob = window_->activityBar()->lastBackups()[1];
  EXPECT_EQ(alice.user, "alice");
  EXPECT_EQ(alice.files, 2);
  EXPECT_EQ(alice.bytes, 7000);
  EXPECT_EQ(bob.user, "bob");
  EXPECT_EQ(bob.videos, 1);
  EXPECT_EQ(open_problems(), 1);
  EXPECT_EQ(status_text(), problem);
  // The tree opens as it was left.
  ASSERT_EQ(tree()->topLevelItemCount(), 2);
  EXPECT_TRUE(tree()->topLevelItem(0)->isExpanded());
  EXPECT_TRUE(tree()->topLevelItem(0)->child(0)->isExpanded());
  EXPECT_FALSE(tree()->topLevelItem(1)->isExpanded());

  // Once the problem is dealt with, the newest backup shows, every user's
  // in the tool tip.
  window_->activityBar()->dismissProblems();
  EXPECT_EQ(status_text().rfind("Last backup: bob, 1 file (5.0 kB), ", 0), 0u) << status_text();
  EXPECT_NE(status()->toolTip().indexOf("Last backup: alice, 2 files (7.0 kB), "), -1)
      << status()->toolTip().toStdString();
  window_.reset();
  // Dismissed problems stay dismissed.
  window_ = std::make_unique<app::MainWindow>(g_env->session(), app::MainWindow::WithoutStartup{});
  EXPECT_EQ(open_problems(), 0);
  EXPECT_EQ(window_->activityBar()->problems().size(), 1);
}

// A catalogue found unreadable is a problem that says how it was replaced:
// by its copy, or, with none, rebuilt with digests of the files as found.
TEST_F(Activity, AnUnreadableCatalogueIsAProblemThatSaysHowItWasReplaced) {
  app::SessionOptions options;
  options.use_tray = false;
  push("alice", "public", "Camera", "a1.jpg", random_bytes(3000, 40));
  wait_backup_ended();
  const std::string cat = host::catalogue_path(g_env->session().library_id());
  struct Case {
    bool copy;
    const char* says;
  };
  for (const Case& c : {Case{true, "Its last copy was put in its place"}, Case{false, "had no usable copy"}}) {
    SCOPED_TRACE(c.says);
    window_.reset();
    ASSERT_TRUE(g_env->session().catalogue().current());
    if (c.copy) {
      ASSERT_EQ(g_env->session().catalogue().current()->write_copy(), 0);
    }
    g_env->session().catalogue().stop();
    if (!c.copy) {
      ASSERT_EQ(::unlink(store::catalogue_copy_path(cat).c_str()), 0);
    }
    QFile f(QString::fromStdString(cat));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_EQ(f.write(QByteArray(100, '\x5a')), 100);
    f.close();
    g_env->session().restart_catalogue();
    window_ = std::make_unique<app::MainWindow>(g_env->session(), options);
    EXPECT_GE(open_problems(), 1);
    EXPECT_NE(status_text().find(c.says), std::string::npos) << status_text();
  }
}

#include "test_app_activity.moc"

using namespace tavri;
