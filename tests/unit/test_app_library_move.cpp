// The album root change of the settings panel with the library moving along,
// against a real server: the offer and its numbers, the move with its
// progress window (uploads held meanwhile, the catalogue following the
// root), and "Keep them where they are" showing the old folder's albums in
// the Photos tab until they are forgotten or gone.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QTreeWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/album_panel.h"
#include "app/desktop_session.h"
#include "app/library_move_dialog.h"
#include "app/mainwindow.h"
#include "app/old_libraries.h"
#include "app/settings_panel.h"
#include "app/translation.h"
#include "host/catalogue_service.h"
#include "host/library_move.h"
#include "host/session.h"
#include "store/catalogue.h"
#include "tests/support/app_env.h"
#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/waits.h"

namespace {

QTranslator* g_en = nullptr;

class AppEnv : public AppTestEnv {
 public:
  AppEnv() : AppTestEnv("tavri-app-move", AppTestEnvOptions{/*private_tmp=*/false, /*own_album_root=*/false}) {}
  void SetUp() override {
    AppTestEnv::SetUp();
    g_en = new QTranslator();
    ASSERT_TRUE(app::load_catalogue(*g_en, "en_US"));
    QCoreApplication::installTranslator(g_en);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }
  void TearDown() override {
    QCoreApplication::removeTranslator(g_en);
    delete g_en;
    g_en = nullptr;
    AppTestEnv::TearDown();
  }
};
AppEnv* const g_env = static_cast<AppEnv*>(::testing::AddGlobalTestEnvironment(new AppEnv));

const std::string kToken = "6d6f7665";

// `files` raw files of 1000 bytes in two albums of alice under `root`.
void make_library(const std::string& root, int files) {
  for (int i = 0; i < files; ++i) {
    const std::string album = i % 2 == 0 ? "Summer" : "Winter";
    ASSERT_TRUE(write_file(root + "/kelpbox_data/alice/private/" + album + "/raw/IMG_" + std::to_string(i) + ".jpg",
                           std::string(1000, static_cast<char>('a' + i % 26))));
  }
}

// Answers the message box `name` with its button `button` once it is the
// active modal widget, then `then` (may be null) with the box.
void answer(const QString& name, const QString& button, std::function<void(QMessageBox*)> then = nullptr) {
  auto* timer = new QTimer();
  QObject::connect(timer, &QTimer::timeout, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || box->objectName() != name) return;
    timer->stop();
    timer->deleteLater();
    if (then) then(box);
    if (auto* b = box->findChild<QPushButton*>(button)) b->click();
  });
  timer->start(20);
}

// 1: signed in, 0: refused, -1: the connection ended without an answer.
int sign_in(int port) {
  TClient c(5000);
  if (!c.Connect(port)) return -1;
  if (!c.SendHeaders({{"cmd", "auth"}, {"user", "alice"}, {"token", kToken}})) return -1;
  std::string block;
  if (!c.ReadHeaderBlock(&block)) return -1;
  if (block.find("authr:1") != std::string::npos) return 1;
  return block.find("authr:0") != std::string::npos ? 0 : -1;
}

QTreeWidgetItem* top_item(QTreeWidget* tree, const QString& text) {
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    if (tree->topLevelItem(i)->text(0) == text) return tree->topLevelItem(i);
  }
  return nullptr;
}

class LibraryMoveTest : public ::testing::Test {
 protected:
  // One server for the executable; each test has roots of its own.
  void SetUp() override {
    port_ = g_env->start_session();
    ASSERT_GT(port_, 0);
    g_env->session().token().set(kToken);
    old_root_ = dir_.path + "/old root";
    make_dirs(old_root_);
    std::string why;
    ASSERT_EQ(g_env->session().change_root(old_root_, &why), 0) << why;
  }

  TempDir dir_{"tavri-app-move-roots"};
  std::string old_root_;
  int port_ = -1;
};

bool spin_until(const std::function<bool()>& pred) {
  return wait_for(
      [&] {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        return pred();
      },
      30);
}

}  // namespace

// Run first, while nothing serves yet: a move cut short (its journal left
// behind) goes on in its window when the program starts, before the
// services start, and they then serve the new root.
TEST(LibraryMoveAtStart, AMoveCutShortGoesOnBeforeTheServicesStart) {
  ASSERT_FALSE(g_env->session().started());
  TempDir roots("tavri-app-move-start");
  const std::string from = roots.path + "/old";
  const std::string to = roots.path + "/new";
  make_library(from, 40);
  // Part of it had moved: one album is already in the new folder.
  ASSERT_TRUE(write_file(to + "/kelpbox_data/alice/private/Summer/raw/IMG_0.jpg", std::string(1000, 'a')));
  ASSERT_EQ(::unlink((from + "/kelpbox_data/alice/private/Summer/raw/IMG_0.jpg").c_str()), 0);
  g_env->session().config().set_root(from.c_str());
  host::MoveJournal j;
  j.from_root = from;
  j.to_root = to;
  j.started_ms = 1;
  ASSERT_EQ(host::write_move_journal(j), 0);

  app::SessionOptions options;
  options.use_tray = false;
  // The move's window, seen from its own event loop: nothing served meanwhile.
  bool dialog_seen = false;
  bool served_during_move = false;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (app::LibraryMoveDialog::running() == nullptr) return;
    dialog_seen = true;
    served_during_move = served_during_move || g_env->session().started();
  });
  look.start(5);
  app::MainWindow window(g_env->session(), options);
  EXPECT_TRUE(spin_until([&] { return window.session()->servicesRunning(); }));
  look.stop();
  EXPECT_TRUE(dialog_seen);
  EXPECT_FALSE(served_during_move);
  EXPECT_EQ(g_env->session().root(), to);
  EXPECT_FALSE(path_exists(from + "/kelpbox_data"));
  for (int i = 0; i < 40; ++i) {
    const std::string album = i % 2 == 0 ? "Summer" : "Winter";
    EXPECT_TRUE(path_exists(to + "/kelpbox_data/alice/private/" + album + "/raw/IMG_" + std::to_string(i) + ".jpg"))
        << i;
  }
  EXPECT_FALSE(host::read_move_journal(&j));
  std::shared_ptr<store::Catalogue> cat = g_env->session().catalogue().current();
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->data_dir(), to + "/kelpbox_data");
  EXPECT_FALSE(g_env->session().listener().held());
}

TEST_F(LibraryMoveTest, TheOfferMovesTheFilesAndTheCatalogueAndUploadsFollow) {
  make_library(old_root_, 1200);
  const std::string old_data = old_root_ + "/kelpbox_data";
  // The catalogue of the old root knows the files before the move.
  g_env->session().restart_catalogue();
  ASSERT_TRUE(wait_for([&] {
    std::shared_ptr<store::Catalogue> cat = g_env->session().catalogue().current();
    store::CatalogueRow row;
    return cat && cat->find({"alice", "private", "Winter", "IMG_1199.jpg"}, &row) && !row.md5.empty();
  }));
  const std::string new_root = dir_.path + "/Pictures/new root";

  app::SettingsPanel form(g_env->session());
  form.show();
  QString offer;
  QString detail;
  answer("move_library_offer", "move", [&](QMessageBox* box) {
    offer = box->text();
    detail = box->informativeText();
  });
  ASSERT_TRUE(form.changeRoot(QString::fromStdString(new_root)));
  EXPECT_EQ(offer, "Move the 1,200 files (1.2 MB) to the new folder?");
  EXPECT_TRUE(detail.contains(QString::fromStdString(old_data))) << detail.toStdString();

  EXPECT_EQ(g_env->session().root(), new_root);
  EXPECT_FALSE(path_exists(old_data)) << "moved as a whole";
  EXPECT_TRUE(path_exists(new_root + "/kelpbox_data/alice/private/Winter/raw/IMG_1199.jpg"));
  host::MoveJournal j;
  EXPECT_FALSE(host::read_move_journal(&j));
  // The catalogue followed the root, with the rows of the moved files.
  std::shared_ptr<store::Catalogue> cat = g_env->session().catalogue().current();
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->data_dir(), new_root + "/kelpbox_data");
  EXPECT_EQ(cat->path(), host::catalogue_path(g_env->session().library_id()));
  store::CatalogueRow row;
  EXPECT_TRUE(cat->find({"alice", "private", "Winter", "IMG_1199.jpg"}, &row));
  EXPECT_FALSE(row.md5.empty());
  EXPECT_FALSE(form.findChild<QWidget*>("label_root_note")->isVisible()) << "nothing stays in the old folder";

  // Uploads are let in again, into the new root.
  EXPECT_FALSE(g_env->session().listener().held());
  const std::string body(3000, 'n');
  TClient push;
  ASSERT_TRUE(push.Connect(port_));
  ASSERT_TRUE(push.SendHeaders(tclient_push_headers(kToken, "alice", "private", "Summer", "after.jpg", body.size())));
  ASSERT_TRUE(push.SendRaw(body));
  EXPECT_TRUE(wait_file(new_root + "/kelpbox_data/alice/private/Summer/raw/after.jpg", 3000, 20000));
}

// While the library moves no upload runs: the open connection is ended (its
// unfinished upload discarded) and new ones are refused, without touching
// the person's own pause; afterwards phones are served again.
TEST_F(LibraryMoveTest, UploadsAreHeldWhileTheLibraryMoves) {
  make_library(old_root_, 10);
  g_env->session().restart_catalogue();
  TClient open;
  ASSERT_TRUE(open.Connect(port_));
  ASSERT_TRUE(open.SendHeaders(tclient_push_headers(kToken, "alice", "private", "Summer", "half.jpg", 10000)));
  ASSERT_TRUE(open.SendRaw(std::string(4000, 'h')));
  ASSERT_EQ(sign_in(port_), 1);

  host::ServedLibraryMove move(g_env->session(), old_root_, dir_.path + "/held root");
  make_dirs(dir_.path + "/held root");
  move.begin();
  EXPECT_TRUE(open.WaitClosed());
  EXPECT_EQ(sign_in(port_), -1) << "refused while held";
  EXPECT_FALSE(g_env->session().paused());
  EXPECT_EQ(g_env->session().refused_while_paused(), 0u) << "not counted as the person's pause";
  const host::MoveReport r = move.run(nullptr);
  ASSERT_EQ(r.outcome, host::MoveReport::Outcome::kDone) << r.error;
  EXPECT_TRUE(move.finish(r));
  EXPECT_EQ(sign_in(port_), 1);
  EXPECT_FALSE(path_exists(dir_.path + "/held root/kelpbox_data/alice/private/Summer/raw/half.jpg"));
}

TEST_F(LibraryMoveTest, KeepThemWhereTheyAreShowsTheOldAlbumsUntilForgottenOrGone) {
  make_library(old_root_, 6);
  g_env->session().restart_catalogue();
  const std::string old_data = old_root_ + "/kelpbox_data";
  const std::string new_root = dir_.path + "/kept root";
  app::AlbumPanel panel(g_env->session());
  panel.show();
  app::SettingsPanel form(g_env->session());
  QObject::connect(&form, &app::SettingsPanel::rootChanged, &panel, &app::AlbumPanel::refreshAlbum);

  // Cancel changes nothing.
  answer("move_library_offer", "cancel");
  EXPECT_FALSE(form.changeRoot(QString::fromStdString(new_root)));
  EXPECT_EQ(g_env->session().root(), old_root_);

  answer("move_library_offer", "keep");
  ASSERT_TRUE(form.changeRoot(QString::fromStdString(new_root)));
  EXPECT_EQ(g_env->session().root(), new_root);
  EXPECT_TRUE(path_exists(old_data + "/alice/private/Summer/raw/IMG_0.jpg")) << "nothing moved";
  // The catalogue follows the root all the same.
  std::shared_ptr<store::Catalogue> cat = g_env->session().catalogue().current();
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->data_dir(), new_root + "/kelpbox_data");
  EXPECT_EQ(cat->path(), host::catalogue_path(g_env->session().library_id()));

  auto* tree = panel.findChild<QTreeWidget*>("treeWidget");
  ASSERT_NE(tree, nullptr);
  EXPECT_FALSE(panel.showsEmptyState()) << "the old albums are shown, not \"No photos yet\"";
  QTreeWidgetItem* old = top_item(tree, "In the old folder");
  ASSERT_NE(old, nullptr);
  EXPECT_TRUE(old->toolTip(0).contains(QString::fromStdString(old_data)));
  ASSERT_EQ(old->childCount(), 1);
  EXPECT_EQ(old->child(0)->text(0), "alice");
  ASSERT_EQ(old->child(0)->childCount(), 1);
  QTreeWidgetItem* access = old->child(0)->child(0);
  ASSERT_EQ(access->childCount(), 2);
  EXPECT_EQ(access->child(0)->text(0), "Summer");
  EXPECT_EQ(access->child(0)->text(1), QString::fromUtf8("in the old folder \u00B7 3 photos \u00B7 3.0 kB"));
  EXPECT_EQ(static_cast<app::AlbumTreeItem*>(access->child(0))->path(), old_data + "/alice/private/Summer");

  // Forgotten: gone from the tab; the new root has no album yet.
  auto* forget = qobject_cast<QPushButton*>(tree->itemWidget(old, 1));
  ASSERT_NE(forget, nullptr);
  EXPECT_EQ(forget->text(), "Forget old folder");
  forget->click();
  EXPECT_EQ(top_item(tree, "In the old folder"), nullptr);
  EXPECT_TRUE(panel.showsEmptyState());
  EXPECT_TRUE(path_exists(old_data + "/alice/private/Summer/raw/IMG_0.jpg")) << "forgetting deletes nothing";

  // Kept again, then the old folder is removed by hand: its albums go from
  // the tab by themselves.
  app::keep_old_library(QString::fromStdString(old_data));
  panel.refreshAlbum();
  ASSERT_NE(top_item(tree, "In the old folder"), nullptr);
  remove_tree(old_data);
  EXPECT_TRUE(wait_for(
      [&] {
        QCoreApplication::processEvents();
        return top_item(tree, "In the old folder") == nullptr;
      },
      10));
}

// A move the person stopped goes on when "Change…" picks the same folder
// again, though it is the album root already: the offer counts what is left.
TEST_F(LibraryMoveTest, AStoppedMoveGoesOnWhenTheSameFolderIsPickedAgain) {
  make_library(old_root_, 8);
  const std::string new_root = dir_.path + "/half moved";
  // Stopped after half: four files moved, the root changed.
  for (int i = 0; i < 4; ++i) {
    const std::string rel = std::string("/kelpbox_data/alice/private/") + (i % 2 == 0 ? "Summer" : "Winter") +
                            "/raw/IMG_" + std::to_string(i) + ".jpg";
    ASSERT_TRUE(write_file(new_root + rel, read_file(old_root_ + rel)));
    ASSERT_EQ(::unlink((old_root_ + rel).c_str()), 0);
  }
  std::string why;
  ASSERT_EQ(g_env->session().change_root(new_root, &why), 0) << why;
  host::MoveJournal j;
  j.from_root = old_root_;
  j.to_root = new_root;
  j.started_ms = 1;
  j.cancelled = true;
  ASSERT_EQ(host::write_move_journal(j), 0);

  app::SettingsPanel form(g_env->session());
  QString offer;
  answer("move_library_offer", "move", [&](QMessageBox* box) { offer = box->text(); });
  ASSERT_TRUE(form.changeRoot(QString::fromStdString(new_root)));
  EXPECT_EQ(offer, "Continue moving the 4 files (4.0 kB) still in the old folder?");
  EXPECT_FALSE(host::read_move_journal(&j));
  EXPECT_FALSE(path_exists(old_root_ + "/kelpbox_data"));
  for (int i = 0; i < 8; ++i) {
    const std::string album = i % 2 == 0 ? "Summer" : "Winter";
    EXPECT_TRUE(
        path_exists(new_root + "/kelpbox_data/alice/private/" + album + "/raw/IMG_" + std::to_string(i) + ".jpg"))
        << i;
  }
  EXPECT_EQ(g_env->session().root(), new_root);
}

// A move that failed is offered once, in a box that is not modal; "Move the
// files back" brings what was moved back to the old folder, whole, and ends
// the journal; "Leave them where they are" only ends it.
TEST_F(LibraryMoveTest, AFailedMoveIsOfferedOnceWithoutAModalBox) {
  struct {
    const char* button;
    bool moved_back;
  } cases[] = {{"back", true}, {"leave", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    const std::string from = dir_.path + "/offer from " + c.button;
    const std::string to = dir_.path + "/offer to " + c.button;
    make_library(from, 6);
    std::string why;
    ASSERT_EQ(g_env->session().change_root(from, &why), 0) << why;
    // Half of it had moved when the move failed.
    std::map<std::string, std::string> bytes;
    for (int i = 0; i < 6; ++i) {
      const std::string rel = std::string("/kelpbox_data/alice/private/") + (i % 2 == 0 ? "Summer" : "Winter") +
                              "/raw/IMG_" + std::to_string(i) + ".jpg";
      bytes[rel] = read_file(from + rel);
      if (i < 3) {
        ASSERT_TRUE(write_file(to + rel, bytes[rel]));
        ASSERT_EQ(::unlink((from + rel).c_str()), 0);
      }
    }
    host::MoveJournal j;
    j.from_root = from;
    j.to_root = to;
    j.started_ms = 1;
    j.failed = true;
    j.error = "cannot write: No space left on device";
    ASSERT_EQ(host::write_move_journal(j), 0);

    QWidget window;
    window.show();
    bool moved = false;
    QMessageBox* box = app::LibraryMoveDialog::offerPending(g_env->session(), &window, [&] { moved = true; });
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the window stays usable";
    EXPECT_TRUE(box->informativeText().contains("No space left on device"));
    EXPECT_EQ(app::LibraryMoveDialog::offerPending(g_env->session(), &window, nullptr), nullptr) << "offered once";
    ASSERT_TRUE(host::read_move_journal(&j));
    EXPECT_TRUE(j.offered);

    auto* button = box->findChild<QPushButton*>(c.button);
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_TRUE(spin_until([&] { return !host::read_move_journal(&j); })) << "the journal is ended";
    EXPECT_EQ(g_env->session().root(), from);
    for (const auto& b : bytes) {
      const std::string where = c.moved_back || path_exists(from + b.first) ? from : to;
      EXPECT_EQ(read_file(where + b.first), b.second) << b.first;
    }
    if (c.moved_back) {
      EXPECT_TRUE(moved);
      EXPECT_FALSE(path_exists(to + "/kelpbox_data/alice/private/Summer/raw/IMG_0.jpg"));
    } else {
      EXPECT_TRUE(path_exists(to + "/kelpbox_data/alice/private/Summer/raw/IMG_0.jpg")) << "both keep their files";
    }
  }
}
