// The album panel: the tree built from a prepared data folder, its rebuilds
// (album-creation event, new folder in the data folder), the double-click,
// ownership of the event texts, and the road from a real server's sign-in,
// album creation and upload to the panel and the thumbnail worker.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QTranslator>
#include <QTreeWidget>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/album_panel.h"
#include "app/desktop_helpers.h"
#include "app/translation.h"
#include "host/session.h"
#include "tests/support/app_env.h"
#include "tests/support/log_lines.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/tclient.h"

namespace {

QTranslator* g_en = nullptr;

std::string log_text() {
  std::string out;
  for (const std::string& line : log_lines()) out += line + "\n";
  return out;
}
bool log_has(const std::string& part) { return log_lines_have(part); }

// A private TMPDIR, the English catalogue and the session (its server and
// thumbnail worker) running for the whole executable.
class AppEnv : public AppTestEnv {
 public:
  AppEnv() : AppTestEnv("tavri-app-album", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/false}) {}
  void SetUp() override {
    AppTestEnv::SetUp();
    g_en = new QTranslator();
    ASSERT_TRUE(app::load_catalogue(*g_en, "en_US"));
    QCoreApplication::installTranslator(g_en);
    log_lines_collect();
    // The session, not the panel, hands stored uploads to the worker.
    port = start_session();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    session().stop(5000);
    log_lines_stop();
    QCoreApplication::removeTranslator(g_en);
    delete g_en;
    AppTestEnv::TearDown();
  }
  int port = -1;
};

AppEnv* const g_env = static_cast<AppEnv*>(::testing::AddGlobalTestEnvironment(new AppEnv));

void mkdirs(const std::string& path) { ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path))) << path; }
void touch(const std::string& path) {
  QFile f(QString::fromStdString(path));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path;
}
bool exists(const std::string& path) { return QFileInfo::exists(QString::fromStdString(path)); }

// user -> access text -> albums; the access texts in tree order.
struct TreeView {
  std::map<std::string, std::vector<std::string>> access_order;
  std::map<std::string, std::map<std::string, std::set<std::string>>> albums;
  bool operator==(const TreeView& o) const { return access_order == o.access_order && albums == o.albums; }
};

QTreeWidget* tree_of(app::AlbumPanel& f) { return f.findChild<QTreeWidget*>("treeWidget"); }

TreeView read_tree(QTreeWidget* tree) {
  TreeView v;
  for (int u = 0; u < tree->topLevelItemCount(); ++u) {
    QTreeWidgetItem* user = tree->topLevelItem(u);
    const std::string name = user->text(0).toStdString();
    v.access_order[name];
    v.albums[name];
    for (int a = 0; a < user->childCount(); ++a) {
      QTreeWidgetItem* access = user->child(a);
      const std::string label = access->text(0).toStdString();
      v.access_order[name].push_back(label);
      auto& set = v.albums[name][label];
      for (int i = 0; i < access->childCount(); ++i) set.insert(access->child(i)->text(0).toStdString());
    }
  }
  return v;
}

app::AlbumTreeItem* find_album(QTreeWidget* tree, const std::string& album) {
  for (QTreeWidgetItem* it : tree->findItems(QString::fromStdString(album), Qt::MatchExactly | Qt::MatchRecursive))
    if (auto* a = dynamic_cast<app::AlbumTreeItem*>(it)) return a;
  return nullptr;
}

// A fresh album root per test; the session's root is pointed at it.
class AlbumPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root_ = g_env->base() + "/roots/r" + std::to_string(n++);
    data_ = root_ + "/kelpbox_data";
    mkdirs(root_);
    std::string why;
    ASSERT_EQ(g_env->session().change_root(root_, &why), 0) << why;
  }
  std::string root_;
  std::string data_;
};

class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  UrlRecorder() { QDesktopServices::setUrlHandler("file", this, "open"); }
  ~UrlRecorder() override { QDesktopServices::unsetUrlHandler("file"); }
  std::vector<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

}  // namespace

TEST_F(AlbumPanel, TreeFollowsTheDataFolder) {
  mkdirs(data_ + "/alice/private/a1/raw");
  mkdirs(data_ + "/alice/private/a2");
  mkdirs(data_ + "/alice/public/p1");
  mkdirs(data_ + "/bob/private");            // no albums anywhere
  mkdirs(data_ + "/carol/public/x");         // public only
  mkdirs(data_ + "/carol/private/.trash");   // hidden album
  touch(data_ + "/carol/public/notes.txt");  // plain file among albums
  touch(data_ + "/carol/private/readme");
  mkdirs(data_ + "/.cache/private/z");    // hidden user
  touch(data_ + "/list.txt");             // plain file among users
  mkdirs(data_ + "/carol/flist/public");  // file-list folder is not an access kind

  app::AlbumPanel form(g_env->session());
  EXPECT_EQ(form.objectName(), "AlbumPanel");
  EXPECT_EQ(form.size(), QSize(600, 314));
  QTreeWidget* tree = tree_of(form);
  ASSERT_NE(tree, nullptr);
  // Laid out, the tree keeps the first size's margins: 10 pixels left and
  // top, the grid beside it.
  form.show();
  QApplication::processEvents();
  EXPECT_EQ(tree->mapTo(&form, QPoint(0, 0)), QPoint(10, 10));
  EXPECT_EQ(tree->height(), 314 - 20);
  // The album's name, and its photos, videos, size and last arrival; the
  // columns are named for screen readers although the header is hidden.
  EXPECT_EQ(tree->columnCount(), 2);
  EXPECT_TRUE(tree->isHeaderHidden());
  EXPECT_EQ(tree->headerItem()->text(0), "Album");
  EXPECT_EQ(tree->headerItem()->text(1), "Contents");
  EXPECT_EQ(tree->styleSheet(), "border:none;");
  EXPECT_EQ(tree->selectionMode(), QAbstractItemView::SingleSelection);

  TreeView want;
  want.access_order = {{"alice", {"Private", "Public"}}, {"bob", {}}, {"carol", {"Public"}}};
  want.albums = {
      {"alice", {{"Private", {"a1", "a2"}}, {"Public", {"p1"}}}}, {"bob", {}}, {"carol", {{"Public", {"x"}}}}};
  EXPECT_TRUE(read_tree(tree) == want);

  app::AlbumTreeItem* a1 = find_album(tree, "a1");
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(a1->path(), data_ + "/alice/private/a1");
  EXPECT_EQ(a1->type(), int(QTreeWidgetItem::Type));
  EXPECT_EQ(find_album(tree, "x")->path(), data_ + "/carol/public/x");
  for (int u = 0; u < tree->topLevelItemCount(); ++u) {
    EXPECT_EQ(dynamic_cast<app::AlbumTreeItem*>(tree->topLevelItem(u)), nullptr);
    for (int a = 0; a < tree->topLevelItem(u)->childCount(); ++a)
      EXPECT_EQ(dynamic_cast<app::AlbumTreeItem*>(tree->topLevelItem(u)->child(a)), nullptr);
  }
}

TEST_F(AlbumPanel, MissingDataFolderGivesAnEmptyTree) {
  // The host makes the data folder (at start and when the root is set); the
  // panel only presents, so a folder taken away is an empty tree.
  ASSERT_TRUE(QDir(QString::fromStdString(data_)).removeRecursively());
  ASSERT_FALSE(exists(data_));
  app::AlbumPanel form(g_env->session());
  EXPECT_FALSE(exists(data_));
  EXPECT_EQ(tree_of(form)->topLevelItemCount(), 0);
}

TEST_F(AlbumPanel, AlbumCreationEventRebuildsKeepingExpansion) {
  mkdirs(data_ + "/alice/private/a1");
  app::AlbumPanel form(g_env->session());
  QTreeWidget* tree = tree_of(form);
  tree->expandAll();
  // A new album inside an access folder is not seen by the watcher itself.
  mkdirs(data_ + "/alice/public/trip");
  g_env->session().events().album_made("alice", "trip");
  ASSERT_NE(find_album(tree, "trip"), nullptr);
  EXPECT_EQ(find_album(tree, "trip")->path(), data_ + "/alice/public/trip");
  EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());
  EXPECT_TRUE(log_has("on_directory_changed:"));
}

TEST_F(AlbumPanel, NewFolderInTheDataFolderRebuilds) {
  mkdirs(data_ + "/alice/private/a1");
  app::AlbumPanel form(g_env->session());
  QTreeWidget* tree = tree_of(form);
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  mkdirs(data_ + "/dave/public/d1");
  EXPECT_TRUE(wait_until([&] { return find_album(tree, "d1") != nullptr; }, 20000));
  EXPECT_EQ(tree->topLevelItemCount(), 2);
}

TEST_F(AlbumPanel, OnlyAlbumsOpenAndRawIsPreferred) {
  mkdirs(data_ + "/alice/private/with_raw/raw");
  mkdirs(data_ + "/alice/public/no_raw");
  app::AlbumPanel form(g_env->session());
  QTreeWidget* tree = tree_of(form);
  UrlRecorder rec;
  emit tree->itemDoubleClicked(find_album(tree, "with_raw"), 0);
  emit tree->itemDoubleClicked(find_album(tree, "no_raw"), 0);
  emit tree->itemDoubleClicked(tree->topLevelItem(0), 0);            // user item
  emit tree->itemDoubleClicked(tree->topLevelItem(0)->child(0), 0);  // access item
  emit tree->itemDoubleClicked(nullptr, 0);
  ASSERT_EQ(rec.urls.size(), 2u);
  EXPECT_EQ(rec.urls[0], QUrl::fromLocalFile(QString::fromStdString(data_ + "/alice/private/with_raw/raw")));
  EXPECT_EQ(rec.urls[1], QUrl::fromLocalFile(QString::fromStdString(data_ + "/alice/public/no_raw")));
}

// Events carry their texts by value, so the panel and any other receiver may
// listen at once. None of them collapses the tree, the album-creation event
// (which re-reads the folders) included.
TEST_F(AlbumPanel, EventsReachEveryListenerAndOnlyMkdirRebuilds) {
  mkdirs(data_ + "/alice/private/a1/raw");
  app::AlbumPanel form(g_env->session());
  QTreeWidget* tree = tree_of(form);
  tree->expandAll();
  const std::string missing = data_ + "/alice/private/a1/raw/gone.jpg";
  int second_listener = 0;
  QObject other;
  QObject::connect(&g_env->session().events(), &host::EventBridge::uploadEnded, &other,
                   [&](qint64, const QByteArray& user, const QByteArray&, const QByteArray&, const QByteArray&, qint64,
                       int result, const QString& path) {
                     EXPECT_EQ(user, "alice");
                     EXPECT_EQ(result, 0) << "stored";
                     EXPECT_EQ(path.toStdString(), missing);
                     ++second_listener;
                   });
  const proto::UploadResult stored = proto::UploadResult::kStored;
  for (int i = 0; i < 3; ++i) {
    g_env->session().events().signed_in("alice");
    g_env->session().events().upload_began(9, "alice", "private", "a1", "gone.jpg", 4);
    g_env->session().events().upload_ended(9, "alice", "private", "a1", "gone.jpg", 4, stored, missing.c_str());
  }
  EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());
  EXPECT_TRUE(log_has("form update::on_auth_success:"));
  EXPECT_EQ(second_listener, 3);
  g_env->session().events().album_made("alice", "a1");
  EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());
}

TEST_F(AlbumPanel, FinishedUploadReachesTheWorker) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const std::string raw = data_ + "/alice/public/a1/raw";
  mkdirs(raw);
  mkdirs(data_ + "/alice/public/a1/thumb");
  const std::string jpg = make_jpeg(raw, 320, 240, "IMG_0001.JPG");
  ASSERT_FALSE(jpg.empty());
  app::AlbumPanel form(g_env->session());
  g_env->session().events().upload_ended(9, "alice", "public", "a1", "IMG_0001.JPG",
                                         static_cast<int64_t>(read_file(jpg).size()), proto::UploadResult::kStored,
                                         jpg.c_str());
  const std::string thumb = data_ + "/alice/public/a1/thumb/IMG_0001.JPG.jpg";
  EXPECT_TRUE(wait_until([&] { return exists(thumb); }, 60000)) << thumb;
  int w = 0, h = 0;
  if (exists(thumb)) {
    ASSERT_EQ(read_jpeg_size(thumb, &w, &h), 0);
    EXPECT_EQ(w, 90);
  }
}

// A phone's sign-in, album creation and upload over TCP reach the panel's
// slots as queued signals from the connection threads.
TEST_F(AlbumPanel, RealServerEventsReachThePanel) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  app::AlbumPanel form(g_env->session());
  QTreeWidget* tree = tree_of(form);
  const int port = g_env->port;
  ASSERT_GT(port, 0);
  const std::string token = "5a5a5a5a";
  g_env->session().token().set(token);

  TClient auth;
  ASSERT_TRUE(auth.Connect(port));
  ASSERT_TRUE(auth.SendHeaders({{"cmd", "auth"}, {"user", "erin"}, {"token", token}}));
  std::string block;
  ASSERT_TRUE(auth.ReadHeaderBlock(&block));
  EXPECT_TRUE(wait_until([] { return log_has("form update::on_auth_success: \"erin\""); }, 20000));

  TClient mk;
  ASSERT_TRUE(mk.Connect(port));
  ASSERT_TRUE(
      mk.SendHeaders({{"cmd", "mkdir"}, {"user", "erin"}, {"token", token}, {"access", "public"}, {"dir", "trip"}}));
  ASSERT_TRUE(mk.ReadHeaderBlock(&block));
  EXPECT_NE(block.find("code:0"), std::string::npos) << block;
  ASSERT_TRUE(wait_until([&] { return find_album(tree, "trip") != nullptr; }, 20000));
  EXPECT_EQ(find_album(tree, "trip")->path(), data_ + "/erin/public/trip");

  const std::string src = make_jpeg(g_env->base() + "/tmp", 320, 240, "beach.jpg");
  ASSERT_FALSE(src.empty());
  const std::string body = read_file(src);
  TClient push;
  ASSERT_TRUE(push.Connect(port));
  ASSERT_TRUE(push.SendHeaders(tclient_push_headers(token, "erin", "public", "trip", "beach.jpg", body.size())));
  ASSERT_TRUE(push.SendRaw(body));
  const std::string thumb = data_ + "/erin/public/trip/thumb/beach.jpg.jpg";
  EXPECT_TRUE(wait_until([&] { return exists(thumb); }, 60000))
      << thumb << (exists(data_ + "/erin/public/trip/raw/beach.jpg") ? " (upload stored)" : " (upload missing)") << "\n"
      << log_text();
  push.ShutdownWrite();
  EXPECT_TRUE(push.WaitClosed());
}

#include "test_app_album.moc"

using namespace tavri;
