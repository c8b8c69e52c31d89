// The Photos tab's grid and the window around it: an album's thumbnails after
// uploads to a real server (newest first, playing times on videos), the
// placeholders until a thumbnail is made, a file arriving, opening by Enter,
// double-click and the context menus, the window at 1280 x 800 and back at
// 700 x 340 without a cut text, its size across a restart, and the keyboard
// and the accessible names of every control.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTranslator>
#include <QTreeWidget>
#include <QUrl>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/activity_bar.h"
#include "app/album_panel.h"
#include "app/mainwindow.h"
#include "app/pairing_dialog.h"
#include "app/photo_grid.h"
#include "app/translation.h"
#include "host/session.h"
#include "tests/support/app_env.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/tclient.h"

namespace {

QTranslator* g_tr = nullptr;

class GridEnv : public AppTestEnv {
 public:
  GridEnv() : AppTestEnv("tavri-app-grid", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/true}) {}
  void SetUp() override {
    AppTestEnv::SetUp();
    g_tr = new QTranslator();
    ASSERT_TRUE(app::load_catalogue(*g_tr, "en_US"));
    QCoreApplication::installTranslator(g_tr);
    // The session's thumbnail worker makes the thumbnails of the uploads.
    ASSERT_GT(start_session(), 0);
  }
  void TearDown() override {
    session().stop(5000);
    QCoreApplication::removeTranslator(g_tr);
    delete g_tr;
    AppTestEnv::TearDown();
  }
};

AppTestEnv* const g_env = static_cast<AppTestEnv*>(::testing::AddGlobalTestEnvironment(new GridEnv));

void mkdirs(const std::string& path) { ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path))) << path; }

// Records the URLs handed to the desktop instead of opening them.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  UrlRecorder() { QDesktopServices::setUrlHandler("file", this, "open"); }
  ~UrlRecorder() override { QDesktopServices::unsetUrlHandler("file"); }
  std::vector<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

QTreeWidgetItem* find_item(QTreeWidget* tree, const QString& text) {
  const auto found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.front();
}

std::vector<std::string> grid_names(app::PhotoGrid* grid) {
  std::vector<std::string> names;
  for (int r = 0; r < grid->model()->rowCount(); ++r)
    names.push_back(grid->model()->index(r, 0).data(Qt::AccessibleTextRole).toString().toStdString());
  return names;
}

void press(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent down(QEvent::KeyPress, key, mods);
  QApplication::sendEvent(w, &down);
  QKeyEvent up(QEvent::KeyRelease, key, mods);
  QApplication::sendEvent(w, &up);
}

// A fresh album root per test.
class Grid : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root_ = g_env->base() + "/roots/r" + std::to_string(n++);
    data_ = root_ + "/kelpbox_data";
    mkdirs(data_);
    std::string why;
    ASSERT_EQ(g_env->session().change_root(root_, &why), 0) << why;
  }
  std::string root_, data_;
};

}  // namespace

// Three photos and a video uploaded over TCP: selecting the album shows them
// newest first (by the phone's time of each file), each with its thumbnail
// once made, the video with its playing time; a fourth photo arriving while
// the grid is shown appears at its place.
TEST_F(Grid, ShowsTheAlbumsThumbnailsAfterUploadsNewestFirst) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  const int port = g_env->start_session();
  ASSERT_GT(port, 0);
  const std::string token = "6b6b6b6b";
  g_env->session().token().set(token);
  const std::string tmp = g_env->base() + "/tmp";
  struct Upload {
    std::string name, file, tmm;
  };
  const std::vector<Upload> uploads = {
      {"old.jpg", make_jpeg(tmp, 320, 240, "old.jpg"), "1600000000"},
      {"clip.mp4", make_mp4(tmp, 3.0, "clip.mp4"), "1700000000"},
      {"newest.jpg", make_jpeg(tmp, 240, 320, "newest.jpg"), "1750000000"},
      {"middle.jpg", make_jpeg(tmp, 320, 240, "middle.jpg"), "1650000000"},
  };
  auto upload = [&](const Upload& u) {
    ASSERT_FALSE(u.file.empty());
    const std::string body = read_file(u.file);
    TClient c;
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(
        c.SendHeaders(tclient_push_headers(token, "alice", "private", "Holiday", u.name, body.size(), u.tmm, u.tmm)));
    ASSERT_TRUE(c.SendRaw(body));
    c.ShutdownWrite();
    EXPECT_TRUE(c.WaitClosed());
  };
  for (size_t i = 0; i + 1 < uploads.size(); ++i) upload(uploads[i]);

  app::AlbumPanel panel(g_env->session());
  panel.resize(900, 500);
  panel.show();
  QTreeWidget* tree = panel.findChild<QTreeWidget*>("treeWidget");
  ASSERT_TRUE(wait_until([&] { return find_item(tree, "Holiday") != nullptr; }));
  app::PhotoGrid* grid = panel.photoGrid();
  EXPECT_FALSE(grid->isVisible()) << "no album selected yet";
  tree->setCurrentItem(find_item(tree, "Holiday"));
  EXPECT_TRUE(grid->isVisible());
  ASSERT_TRUE(wait_until([&] { return grid->model()->rowCount() == 3; }));
  EXPECT_EQ(grid_names(grid), (std::vector<std::string>{"newest.jpg", "clip.mp4", "old.jpg"}));

  // Each thumbnail is read once it exists; the portrait one keeps its shape.
  auto all_ready = [&] {
    for (int r = 0; r < grid->model()->rowCount(); ++r) {
      const QModelIndex i = grid->model()->index(r, 0);
      i.data(Qt::DecorationRole);  // as the view asks while it paints
      if (!i.data(app::PhotoGridModel::kThumbnailReadyRole).toBool()) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_until(all_ready)) << "thumbnails never shown";
  const QPixmap portrait = grid->model()->index(0, 0).data(Qt::DecorationRole).value<QPixmap>();
  EXPECT_EQ(portrait.height(), 90);
  EXPECT_NEAR(portrait.width(), 68, 1);
  const QModelIndex video = grid->model()->index(1, 0);
  EXPECT_EQ(video.data(app::PhotoGridModel::kDurationRole).toInt(), 3);
  EXPECT_TRUE(video.data(Qt::ToolTipRole).toString().contains("Playing time 0:03"));
  EXPECT_EQ(grid->model()->index(0, 0).data(app::PhotoGridModel::kDurationRole).toInt(), -1);
  // The playing time is drawn on the video's picture: white text on a dark
  // box in its lower right corner.
  const QImage drawn = video.data(Qt::DecorationRole).value<QPixmap>().toImage();
  bool white = false;
  for (int y = drawn.height() * 2 / 3; y < drawn.height() && !white; ++y)
    for (int x = drawn.width() / 2; x < drawn.width() && !white; ++x)
      white = QColor(drawn.pixel(x, y)).lightness() > 240;
  EXPECT_TRUE(white);

  upload(uploads[3]);
  ASSERT_TRUE(wait_until([&] { return grid->model()->rowCount() == 4; }));
  EXPECT_EQ(grid_names(grid), (std::vector<std::string>{"newest.jpg", "clip.mp4", "middle.jpg", "old.jpg"}));
  EXPECT_TRUE(wait_until(all_ready));
}

// Files whose thumbnails are not made yet show the placeholder; a thumbnail
// that appears in the thumb folder replaces it, and a file put into the raw
// folder by hand appears too.
TEST_F(Grid, PlaceholdersUntilTheThumbnailExists) {
  const std::string album = data_ + "/bob/public/Garden";
  mkdirs(album + "/raw");
  mkdirs(album + "/thumb");
  const std::string thumbs = g_env->base() + "/tmp/thumbs-" + std::to_string(getpid());
  mkdirs(thumbs);
  const std::string tiny = make_jpeg(thumbs, 90, 60, "t.jpg");
  ASSERT_FALSE(tiny.empty());
  make_file(album + "/raw", "rose.jpg", "not yet a picture the worker was asked for");
  make_file(album + "/raw", "walk.mov", "neither");
  // A link in the raw folder is no file of the store: never shown.
  ASSERT_EQ(symlink(tiny.c_str(), (album + "/raw/elsewhere.jpg").c_str()), 0);

  app::AlbumPanel panel(g_env->session());
  panel.show();
  QTreeWidget* tree = panel.findChild<QTreeWidget*>("treeWidget");
  tree->setCurrentItem(find_item(tree, "Garden"));
  app::PhotoGrid* grid = panel.photoGrid();
  ASSERT_EQ(grid->model()->rowCount(), 2);
  const QImage photo_placeholder = app::PhotoGridModel::placeholder(false).toImage();
  const QImage video_placeholder = app::PhotoGridModel::placeholder(true).toImage();
  EXPECT_NE(photo_placeholder, video_placeholder);
  auto row_of = [&](const std::string& name) {
    const std::vector<std::string> names = grid_names(grid);
    return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  auto decoration = [&](const std::string& name) {
    return grid->model()->index(row_of(name), 0).data(Qt::DecorationRole).value<QPixmap>().toImage();
  };
  auto ready = [&](const std::string& name) {
    return grid->model()->index(row_of(name), 0).data(app::PhotoGridModel::kThumbnailReadyRole).toBool();
  };
  // Asked for and found missing: still the placeholder, and said so.
  decoration("rose.jpg");
  decoration("walk.mov");
  ASSERT_TRUE(wait_until([&] {
    return grid->model()->index(row_of("rose.jpg"), 0).data(Qt::ToolTipRole).toString().contains("not made yet");
  }));
  EXPECT_EQ(decoration("rose.jpg"), photo_placeholder);
  EXPECT_EQ(decoration("walk.mov").size(), video_placeholder.size());
  EXPECT_FALSE(ready("rose.jpg"));

  // Nor is a thumbnail that is a link read.
  ASSERT_EQ(symlink(tiny.c_str(), (album + "/thumb/walk.mov.jpg").c_str()), 0);
  ASSERT_TRUE(QFile::copy(QString::fromStdString(tiny), QString::fromStdString(album + "/thumb/rose.jpg.jpg")));
  ASSERT_TRUE(wait_until([&] {
    decoration("rose.jpg");
    return ready("rose.jpg");
  }));
  EXPECT_NE(decoration("rose.jpg"), photo_placeholder);
  EXPECT_EQ(decoration("rose.jpg").size(), QSize(90, 60));
  decoration("walk.mov");
  QCoreApplication::processEvents();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  QCoreApplication::processEvents();
  EXPECT_FALSE(ready("walk.mov")) << "a linked thumbnail is not followed";

  make_file(album + "/raw", "later.jpg", "arrived by hand");
  EXPECT_TRUE(wait_until([&] { return grid->model()->rowCount() == 3; }));
  QFile::remove(QString::fromStdString(album + "/raw/walk.mov"));
  EXPECT_TRUE(wait_until([&] { return grid->model()->rowCount() == 2; }));
  EXPECT_EQ(row_of("walk.mov"), 2) << "a removed file leaves the grid";
}

// Enter and a double-click hand the photo to the desktop's default viewer,
// the menus offer Open, Open folder and Copy path, and Enter on an album
// opens its folder.
TEST_F(Grid, EnterOpensAndTheMenusOpenAndCopy) {
  const std::string album = data_ + "/carol/private/Trip";
  mkdirs(album + "/raw");
  const std::string a = make_file(album + "/raw", "a.jpg", "a");
  const std::string b = make_file(album + "/raw", "b.jpg", "b");
  ASSERT_FALSE(a.empty() || b.empty());
  app::AlbumPanel panel(g_env->session());
  panel.show();
  QTreeWidget* tree = panel.findChild<QTreeWidget*>("treeWidget");
  QTreeWidgetItem* trip = find_item(tree, "Trip");
  ASSERT_NE(trip, nullptr);
  tree->setCurrentItem(trip);
  app::PhotoGrid* grid = panel.photoGrid();
  ASSERT_EQ(grid->model()->rowCount(), 2);
  EXPECT_TRUE(grid->currentIndex().isValid()) << "the first photo is current at once";

  UrlRecorder rec;
  grid->setCurrentIndex(grid->model()->index(1, 0));
  const QString second = grid->currentPath();
  press(grid, Qt::Key_Return);
  press(grid, Qt::Key_Enter);
  emit grid->activated(grid->model()->index(0, 0));  // what a double-click emits
  ASSERT_EQ(rec.urls.size(), 3u);
  EXPECT_EQ(rec.urls[0], QUrl::fromLocalFile(second));
  EXPECT_EQ(rec.urls[1], QUrl::fromLocalFile(second));
  EXPECT_EQ(rec.urls[2],
            QUrl::fromLocalFile(grid->model()->index(0, 0).data(app::PhotoGridModel::kPathRole).toString()));
  EXPECT_TRUE(second.endsWith("/carol/private/Trip/raw/a.jpg") || second.endsWith("/carol/private/Trip/raw/b.jpg"));

  std::unique_ptr<QMenu> menu(grid->makeMenu(grid->model()->index(1, 0)));
  ASSERT_NE(menu, nullptr);
  QStringList texts;
  for (QAction* action : menu->actions()) texts << action->text();
  EXPECT_EQ(texts, (QStringList{"Open", "Open folder", "Copy path"}));
  EXPECT_EQ(menu->defaultAction(), menu->actions()[0]);
  rec.urls.clear();
  menu->actions()[0]->trigger();
  menu->actions()[1]->trigger();
  QGuiApplication::clipboard()->clear();
  menu->actions()[2]->trigger();
  ASSERT_EQ(rec.urls.size(), 2u);
  EXPECT_EQ(rec.urls[0], QUrl::fromLocalFile(second));
  EXPECT_EQ(rec.urls[1], QUrl::fromLocalFile(QString::fromStdString(album + "/raw")));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), second);

  // The album's menu: its photos, its folder, its path.
  std::unique_ptr<QMenu> album_menu(panel.makeAlbumMenu(trip));
  ASSERT_NE(album_menu, nullptr);
  texts.clear();
  for (QAction* action : album_menu->actions()) texts << action->text();
  EXPECT_EQ(texts, (QStringList{"Open", "Open folder", "Copy path"}));
  EXPECT_EQ(panel.makeAlbumMenu(trip->parent()), nullptr) << "an access item has no menu";
  rec.urls.clear();
  album_menu->actions()[1]->trigger();
  album_menu->actions()[2]->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(album));
  press(tree, Qt::Key_Return);
  ASSERT_EQ(rec.urls.size(), 2u);
  EXPECT_EQ(rec.urls[0], QUrl::fromLocalFile(QString::fromStdString(album + "/raw")));
  EXPECT_EQ(rec.urls[1], rec.urls[0]);
  // Enter on a user item folds it instead.
  tree->setCurrentItem(tree->topLevelItem(0));
  const bool expanded = tree->topLevelItem(0)->isExpanded();
  press(tree, Qt::Key_Return);
  EXPECT_NE(tree->topLevelItem(0)->isExpanded(), expanded);
  EXPECT_EQ(rec.urls.size(), 2u);
}

// A phone making another album rebuilds the tree; the grid keeps its album
// without being read anew, and follows the selection to another album.
TEST_F(Grid, ARebuildOfTheTreeKeepsTheGrid) {
  mkdirs(data_ + "/fay/private/One/raw");
  make_file(data_ + "/fay/private/One/raw", "1.jpg", "1");
  mkdirs(data_ + "/fay/private/Two/raw");
  app::AlbumPanel panel(g_env->session());
  panel.show();
  QTreeWidget* tree = panel.findChild<QTreeWidget*>("treeWidget");
  tree->setCurrentItem(find_item(tree, "One"));
  app::PhotoGrid* grid = panel.photoGrid();
  ASSERT_EQ(grid->model()->rowCount(), 1);
  int resets = 0;
  QObject::connect(grid->model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  mkdirs(data_ + "/fay/public/Three");
  g_env->session().events().album_made("fay", "Three");
  ASSERT_NE(find_item(tree, "Three"), nullptr) << "rebuilt";
  EXPECT_EQ(resets, 0);
  EXPECT_TRUE(grid->isVisible());
  EXPECT_EQ(grid->model()->rowCount(), 1);
  tree->setCurrentItem(find_item(tree, "Two"));
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(grid->model()->rowCount(), 0);
  tree->setCurrentItem(tree->topLevelItem(0));
  EXPECT_FALSE(grid->isVisible()) << "a user item shows no grid";
}

namespace {

// Every visible label and button of `top` whose text does not fit its
// widget: one line wider than the widget, or wrapped lines taller than it.
std::vector<std::string> cut_texts(QWidget* top) {
  std::vector<std::string> cut;
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(top) || !w->isVisible()) continue;
    QString text;
    QRect room = w->contentsRect();
    bool wrap = false;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      if (!label->pixmap(Qt::ReturnByValue).isNull()) continue;
      text = label->text();
      wrap = label->wordWrap();
      room = room.adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      text = button->text();
      room = room.adjusted(4, 0, -4, 0);
    }
    if (text.isEmpty()) continue;
    const QFontMetrics fm(w->font());
    bool fits = true;
    if (wrap) {
      fits = fm.boundingRect(room, Qt::TextWordWrap, text).height() <= room.height() + 1;
    } else {
      for (const QString& line : text.split('\n')) fits = fits && fm.horizontalAdvance(line) <= room.width() + 1;
    }
    if (!fits)
      cut.push_back(w->objectName().toStdString() + " \"" + text.toStdString() + "\" in " +
                    std::to_string(room.width()) + "x" + std::to_string(room.height()));
  }
  return cut;
}

}  // namespace

// Grown to 1280 x 800 and back at 700 x 340, in both languages, no text of
// the Photos tab, the status bar or the pairing dialog is cut, and the grid
// uses the room it gets.
TEST_F(Grid, NoTextIsCutAtEitherSize) {
  mkdirs(data_ + "/dave/private/Family holiday with the grandparents in the mountains/raw");
  make_file(data_ + "/dave/private/Family holiday with the grandparents in the mountains/raw", "x.jpg", "x");
  for (const char* locale : {"en_US", "zh_CN"}) {
    SCOPED_TRACE(locale);
    QTranslator tr;
    ASSERT_TRUE(app::load_catalogue(tr, locale));
    QCoreApplication::removeTranslator(g_tr);
    QCoreApplication::installTranslator(&tr);
    app::MainWindow w{g_env->session(), app::MainWindow::WithoutStartup{}};
    w.resize(700, 340);
    w.show();
    QApplication::processEvents();
    auto* tree = w.albumPanel()->findChild<QTreeWidget*>("treeWidget");
    QTreeWidgetItem* album = find_item(tree, "Family holiday with the grandparents in the mountains");
    ASSERT_NE(album, nullptr);
    tree->setCurrentItem(album);
    // A name cut by the narrow tree shows whole in its tooltip.
    EXPECT_TRUE(album->toolTip(0).startsWith(album->text(0)));
    for (const QSize size : {QSize(1280, 800), QSize(700, 340)}) {
      SCOPED_TRACE(size.width());
      w.resize(size);
      QApplication::processEvents();
      EXPECT_EQ(w.size(), size);
      EXPECT_EQ(w.tabWidget()->width(), size.width());
      for (int tab : {1, 2}) {
        w.tabWidget()->setCurrentIndex(tab);
        QApplication::processEvents();
        if (tab == 1) {
          EXPECT_TRUE(cut_texts(w.tabWidget()->currentWidget()).empty())
              << ::testing::PrintToString(cut_texts(w.tabWidget()->currentWidget()));
          // The grid takes the room beside the tree, its right edge the panel's.
          app::PhotoGrid* grid = w.albumPanel()->photoGrid();
          EXPECT_TRUE(grid->isVisible());
          EXPECT_GE(grid->width(), size.width() / 3);
          EXPECT_GE(grid->height(), size.height() / 2);
        }
      }
      w.tabWidget()->setCurrentIndex(1);
      EXPECT_TRUE(cut_texts(w.statusBar()).empty()) << ::testing::PrintToString(cut_texts(w.statusBar()));
    }
    g_env->session().token().set("0a1b2c3d");
    app::PairingDialog dialog([] { return app::PairingValues{"192.168.1.23", 21575, "0a1b2c3d"}; });
    for (const QSize size : {QSize(300, 300), QSize(640, 640), QSize(300, 300)}) {
      dialog.resize(size);
      dialog.show();
      QApplication::processEvents();
      EXPECT_TRUE(cut_texts(&dialog).empty()) << ::testing::PrintToString(cut_texts(&dialog));
    }
    QCoreApplication::removeTranslator(&tr);
    QCoreApplication::installTranslator(g_tr);
  }
}

// The size and split a person gave the window come back at the next start;
// a first start is 700 x 340.
TEST_F(Grid, TheWindowSizeIsRememberedAcrossARestart) {
  QFile::remove(app::MainWindow::windowStatePath());
  QByteArray split;
  {
    app::MainWindow first{g_env->session(), app::MainWindow::WithoutStartup{}};
    first.show();
    QApplication::processEvents();
    EXPECT_EQ(first.size(), QSize(700, 340));
    first.resize(1000, 640);
    QApplication::processEvents();
    auto* splitter = first.albumPanel()->findChild<QSplitter*>("splitter");
    ASSERT_NE(splitter, nullptr);
    splitter->setSizes({200, 600});
    split = first.albumPanel()->splitterState();
    first.close();
  }
  ASSERT_TRUE(QFile::exists(app::MainWindow::windowStatePath()));
  app::MainWindow second{g_env->session(), app::MainWindow::WithoutStartup{}};
  second.show();
  QApplication::processEvents();
  EXPECT_EQ(second.size(), QSize(1000, 640));
  EXPECT_EQ(second.albumPanel()->splitterState(), split);
  // Smaller than the least size is not taken back.
  second.resize(400, 200);
  EXPECT_EQ(second.size(), QSize(700, 340));
  second.close();
  QFile::remove(app::MainWindow::windowStatePath());
}

// Tab reaches every control of the window, each with a name and a
// description for screen readers; the tabs have names, the QR one too.
TEST_F(Grid, EveryControlIsReachedByTabAndNamed) {
  const std::string album = data_ + "/erin/public/Beach";
  mkdirs(album + "/raw");
  make_file(album + "/raw", "sea.jpg", "sea");
  QFile::remove(app::MainWindow::windowStatePath());
  app::MainWindow w{g_env->session(), app::MainWindow::WithoutStartup{}};
  w.show();
  QApplication::setActiveWindow(&w);
  QApplication::processEvents();
  auto* tree = w.albumPanel()->findChild<QTreeWidget*>("treeWidget");
  tree->setCurrentItem(find_item(tree, "Beach"));
  QApplication::processEvents();

  auto* qr = w.qrButton();
  ASSERT_NE(qr, nullptr);
  const std::vector<QWidget*> wanted = {qr, w.tabWidget()->tabBar(), tree, w.albumPanel()->photoGrid()};
  std::set<QWidget*> reached;
  qr->setFocus(Qt::TabFocusReason);
  for (int i = 0; i < 40; ++i) {
    if (QWidget* f = QApplication::focusWidget()) reached.insert(f);
    press(QApplication::focusWidget() ? QApplication::focusWidget() : &w, Qt::Key_Tab);
    QApplication::processEvents();
  }
  for (QWidget* c : wanted)
    EXPECT_TRUE(reached.count(c)) << c->metaObject()->className() << " " << c->objectName().toStdString();

  // The QR button shows where the keyboard is: a frame while it has the focus.
  qr->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  EXPECT_TRUE(qr->styleSheet().contains("border:1px"));
  tree->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  EXPECT_EQ(qr->styleSheet(), "margin:0px;border:0px solid;color:#5D5D5D;font-size:12px;");

  std::vector<QWidget*> controls = wanted;
  controls.push_back(w.activityBar()->findChild<QProgressBar*>("progress"));
  controls.push_back(w.activityBar()->findChild<QToolButton*>("problems"));
  for (QWidget* c : controls) {
    ASSERT_NE(c, nullptr);
    SCOPED_TRACE(c->objectName().toStdString());
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->text(QAccessible::Name).isEmpty());
    // A tab bar is named by its current tab and described by none.
    if (c != w.tabWidget()->tabBar()) {
      EXPECT_FALSE(a->text(QAccessible::Description).isEmpty());
    }
  }
  EXPECT_EQ(QAccessible::queryAccessibleInterface(qr)->text(QAccessible::Name), "Pairing QR code");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(w.activityBar()->findChild<QProgressBar*>("progress"))
                ->text(QAccessible::Name),
            "Backup progress");
  // The tabs as a screen reader lists them.
  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(w.tabWidget()->tabBar());
  QStringList tabs;
  for (int i = 0; i < bar->childCount(); ++i)
    if (bar->child(i)->role() == QAccessible::PageTab) tabs << bar->child(i)->text(QAccessible::Name);
  EXPECT_EQ(tabs, (QStringList{"QR", "Photos", "Option"}));
  // The photo's cell is named by its file, described by its facts.
  QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(w.albumPanel()->photoGrid());
  ASSERT_NE(grid, nullptr);
  bool cell = false;
  for (int i = 0; i < grid->childCount(); ++i) cell = cell || grid->child(i)->text(QAccessible::Name) == "sea.jpg";
  EXPECT_TRUE(cell);
  w.close();
}

#include "test_app_grid.moc"
