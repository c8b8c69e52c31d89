// The check of the stored files in the window, offscreen, against the real
// server and catalogue: a file changed in place shows in the problems and
// marks its album, "Check now" and the last check in the settings panel, the
// damage the catalogue already knows shown again at the next start, and the
// history of backups; a damaged file whose good version the second copy
// holds says so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTranslator>
#include <QTreeWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/activity_bar.h"
#include "app/album_marks.h"
#include "app/album_panel.h"
#include "app/history_dialog.h"
#include "app/mainwindow.h"
#include "app/store_check_box.h"
#include "app/translation.h"
#include "host/backup_activity.h"
#include "host/catalogue_service.h"
#include "host/session.h"
#include "host/store_check.h"
#include "store/catalogue.h"
#include "tests/support/app_env.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/tclient.h"
#include "tests/support/upload_fixtures.h"

namespace {

const char kToken[] = "5e5e5e5e";

class CheckEnv : public AppTestEnv {
 public:
  CheckEnv() : AppTestEnv("tavri-app-check", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/true}) {}
  void SetUp() override {
    AppTestEnv::SetUp();
    en_ = new QTranslator();
    ASSERT_TRUE(app::load_catalogue(*en_, "en_US"));
    QCoreApplication::installTranslator(en_);
    // The session opens the catalogue before it listens.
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

CheckEnv* const g_env = static_cast<CheckEnv*>(::testing::AddGlobalTestEnvironment(new CheckEnv));

void push(const std::string& user, const std::string& album, const std::string& name, const std::string& body) {
  TClient c;
  ASSERT_TRUE(c.Connect(g_env->port));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(kToken, user, "private", album, name, body.size())));
  ASSERT_TRUE(c.SendRaw(body));
  c.ShutdownWrite();
  ASSERT_TRUE(c.WaitClosed());
}

bool has_digest(const std::string& user, const std::string& album, const std::string& name) {
  std::shared_ptr<store::Catalogue> cat = g_env->session().catalogue().current();
  store::CatalogueRow row;
  return cat && cat->find({user, "private", album, name}, &row) && !row.md5.empty();
}

app::AlbumTreeItem* find_album(QTreeWidget* tree, const QString& album) {
  for (QTreeWidgetItem* it : tree->findItems(album, Qt::MatchExactly | Qt::MatchRecursive))
    if (auto* a = dynamic_cast<app::AlbumTreeItem*>(it)) return a;
  return nullptr;
}

bool problems_contain(app::MainWindow& w, const QString& part) {
  for (const app::ActivityBar::Problem& p : w.activityBar()->problems())
    if (p.text.contains(part)) return true;
  return false;
}

TEST(StoreCheckWindow, DamageShowsInTheProblemsAndOnTheAlbum) {
  auto window = std::make_unique<app::MainWindow>(g_env->session(), app::MainWindow::WithoutStartup{});
  window->backupActivity()->set_quiet_ms(300);
  window->show();
  const std::string data = g_env->session().data_folder();
  const std::string picture = make_jpeg(g_env->base() + "/tmp", 320, 240, "picture.jpg");
  ASSERT_FALSE(picture.empty());
  push("kim", "Home", "rot.jpg", tserver_read_file(picture));
  push("kim", "Home", "fine.jpg", random_bytes(40000, 3));
  push("kim", "Away", "other.jpg", random_bytes(30000, 4));
  ASSERT_TRUE(wait_until([] {
    return has_digest("kim", "Home", "rot.jpg") && has_digest("kim", "Home", "fine.jpg") &&
           has_digest("kim", "Away", "other.jpg");
  }));

  // Bytes changed in place, size and times as they were.
  const std::string rot = data + "/kim/private/Home/raw/rot.jpg";
  struct stat st;
  ASSERT_EQ(stat(rot.c_str(), &st), 0);
  ASSERT_EQ(std::system(("cp -p '" + rot + "' '" + g_env->base() + "/ref' && printf 'XYZ' | dd of='" + rot +
                         "' bs=1 seek=" + std::to_string(st.st_size / 2) + " conv=notrunc status=none && touch -r '" +
                         g_env->base() + "/ref' '" + rot + "'")
                            .c_str()),
            0);

  auto* box = window->findChild<app::StoreCheckBox*>();
  ASSERT_NE(box, nullptr);
  auto* check_now = box->findChild<QPushButton*>("check_now");
  ASSERT_NE(check_now, nullptr);
  ASSERT_TRUE(wait_until([&] { return check_now->isEnabled(); }));
  check_now->click();

  ASSERT_TRUE(wait_until([&] { return problems_contain(*window, "rot.jpg in Home (kim) is damaged since"); }));
  EXPECT_TRUE(problems_contain(*window, "the phone may still have it"));
  // About the stored file, so that the list offers its restore; told once.
  int about_rot = 0;
  for (const app::ActivityBar::Problem& p : window->activityBar()->problems()) {
    if (p.file == "kim/private/Home/rot.jpg") ++about_rot;
  }
  EXPECT_EQ(about_rot, 1);
  EXPECT_FALSE(problems_contain(*window, "fine.jpg"));
  QTreeWidget* tree = window->albumPanel()->findChild<QTreeWidget*>("treeWidget");
  ASSERT_TRUE(wait_until([&] { return find_album(tree, "Home") != nullptr; }));
  app::AlbumTreeItem* home = find_album(tree, "Home");
  EXPECT_FALSE(home->icon(0).isNull());
  EXPECT_TRUE(home->toolTip(0).contains("rot.jpg")) << home->toolTip(0).toStdString();
  app::AlbumTreeItem* away = find_album(tree, "Away");
  ASSERT_NE(away, nullptr);
  EXPECT_TRUE(away->icon(0).isNull());
  // The mark stays through a rebuild of the tree (a new album appears).
  push("kim", "Later", "new.jpg", random_bytes(1000, 5));
  ASSERT_TRUE(wait_until([&] { return find_album(tree, "Later") != nullptr; }));
  ASSERT_TRUE(wait_until([&] { return !find_album(tree, "Home")->icon(0).isNull(); }));

  auto* summary = box->findChild<QLabel*>("check_summary");
  ASSERT_TRUE(wait_until([&] { return summary->text().contains("1 damaged"); })) << summary->text().toStdString();
  EXPECT_TRUE(summary->text().contains("3 files read, 1 damaged, 0 removed")) << summary->text().toStdString();

  // The backup ended 300 ms after the last upload and is in the history.
  ASSERT_TRUE(wait_until([&] { return window->backupActivity()->sessions().isEmpty(); }));
  app::HistoryDialog* history = box->openHistory();
  ASSERT_NE(history, nullptr);
  auto* list = history->findChild<QTreeWidget*>("history_list");
  ASSERT_TRUE(wait_until([&] {
    history->reload();
    return list->topLevelItemCount() > 0;
  }));
  EXPECT_EQ(list->topLevelItem(0)->text(0), "kim");
  EXPECT_EQ(list->topLevelItem(0)->text(2), "4");
  EXPECT_EQ(list->topLevelItem(0)->text(5), "0");
  history->close();

  // The mark goes with its problem (the file restored, or the problem
  // dismissed); other marks would stay.
  window->activityBar()->clearFileProblems("kim/private/Home/rot.jpg");
  ASSERT_TRUE(wait_until([&] { return find_album(tree, "Home")->icon(0).isNull(); }));
  EXPECT_FALSE(find_album(tree, "Home")->toolTip(0).contains("rot.jpg"))
      << find_album(tree, "Home")->toolTip(0).toStdString();

  // At the next start the damage the catalogue knows is shown again, before
  // any check has read the file; the second copy confirmed the file's good
  // digest on 3 May, and the problem names that version instead of the phone.
  std::shared_ptr<store::Catalogue> cat = g_env->session().catalogue().current();
  ASSERT_TRUE(cat);
  store::CatalogueRow row;
  ASSERT_TRUE(cat->find({"kim", "private", "Home", "rot.jpg"}, &row));
  const QDate good(2026, 5, 3);
  cat->record_copy_confirmed(row.key, "kim/private/Home/raw/rot.jpg", row.md5,
                             QDateTime(good, QTime(12, 0)).toMSecsSinceEpoch());
  ASSERT_EQ(cat->flush(), 0);
  cat.reset();
  window.reset();
  window = std::make_unique<app::MainWindow>(g_env->session(), app::MainWindow::WithoutStartup{});
  window->show();
  g_env->session().restart_catalogue();
  const QString good_words =
      ", the second copy holds the good version of " + QLocale().toString(good, QLocale::ShortFormat);
  QString told;
  ASSERT_TRUE(wait_until([&] {
    for (const app::ActivityBar::Problem& p : window->activityBar()->problems())
      if (p.open() && p.text.startsWith("rot.jpg in Home (kim) is damaged since")) told = p.text;
    return !told.isEmpty();
  }));
  EXPECT_TRUE(told.endsWith(good_words)) << told.toStdString();
  EXPECT_FALSE(told.contains("phone")) << told.toStdString();

  // The full verify at DEST confirms the good digest again (10 May): at the
  // next start the same damage is told in its new words, once.
  cat = g_env->session().catalogue().current();
  ASSERT_TRUE(cat);
  const QDate again(2026, 5, 10);
  cat->record_copy_confirmed(row.key, "kim/private/Home/raw/rot.jpg", row.md5,
                             QDateTime(again, QTime(12, 0)).toMSecsSinceEpoch());
  ASSERT_EQ(cat->flush(), 0);
  cat.reset();
  window.reset();
  window = std::make_unique<app::MainWindow>(g_env->session(), app::MainWindow::WithoutStartup{});
  window->show();
  g_env->session().restart_catalogue();
  const QString again_words =
      ", the second copy holds the good version of " + QLocale().toString(again, QLocale::ShortFormat);
  auto open_about_rot = [&] {
    QStringList texts;
    for (const app::ActivityBar::Problem& p : window->activityBar()->problems())
      if (p.open() && p.file == "kim/private/Home/rot.jpg") texts << p.text;
    return texts;
  };
  ASSERT_TRUE(wait_until([&] { return !open_about_rot().filter(again_words).isEmpty(); }))
      << open_about_rot().join(" | ").toStdString();
  EXPECT_EQ(open_about_rot().size(), 1) << open_about_rot().join(" | ").toStdString();
  tree = window->albumPanel()->findChild<QTreeWidget*>("treeWidget");
  ASSERT_TRUE(wait_until([&] { return find_album(tree, "Home") && !find_album(tree, "Home")->icon(0).isNull(); }));
}

// The words of each kind of problem, with and without a good version at the
// second copy: only a damaged file names it, and only when there is one.
TEST(StoreCheckWindow, ProblemTextNamesTheGoodVersionOfTheSecondCopy) {
  const QDateTime since(QDate(2026, 6, 1), QTime(9, 30));
  const QDate good(2026, 5, 3);
  const QString since_text = QLocale().toString(since, QLocale::ShortFormat);
  const QString good_text = QLocale().toString(good, QLocale::ShortFormat);
  struct Case {
    int kind;
    qint64 good_copy_ms;
    QString expected;
  };
  const qint64 good_ms = QDateTime(good, QTime(23, 59)).toMSecsSinceEpoch();
  const Case cases[] = {
      {host::FileProblem::kDamaged, 0,
       "a.jpg in Trip (ann) is damaged since " + since_text + ", the phone may still have it"},
      {host::FileProblem::kDamaged, good_ms,
       "a.jpg in Trip (ann) is damaged since " + since_text + ", the second copy holds the good version of " +
           good_text},
      {host::FileProblem::kRemoved, 0,
       "a.jpg in Trip (ann) was removed outside the program (found " + since_text + ")"},
      {host::FileProblem::kRemoved, good_ms,
       "a.jpg in Trip (ann) was removed outside the program (found " + since_text + ")"},
  };
  for (const Case& c : cases) {
    host::FileProblem p;
    p.kind = c.kind;
    p.owner = "ann";
    p.access = "public";
    p.album = "Trip";
    p.name = "a.jpg";
    p.since_ms = since.toMSecsSinceEpoch();
    p.good_copy_ms = c.good_copy_ms;
    EXPECT_EQ(app::AlbumMarks::problemText(p).toStdString(), c.expected.toStdString())
        << "kind " << c.kind << ", good_copy_ms " << c.good_copy_ms;
  }
}

}  // namespace
