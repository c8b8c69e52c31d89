// The settings panel and the status bar's activity line laid out at the
// sizes of the smallest window (700 x 340) and a large one (1280 x 800), in
// English and Chinese, offscreen, against a real server: every control in
// view across, every text whole (a button as wide as its text asks, a label
// as wide as its line, a wrapped note as high as its lines), and a status
// line too long for the bar cut with "…" and whole in its tool tip.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTranslator>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/activity_bar.h"
#include "app/elided_label.h"
#include "app/settings_panel.h"
#include "app/translation.h"
#include "host/backup_activity.h"
#include "host/session.h"
#include "tests/support/app_env.h"
#include "tests/support/tclient.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

using namespace tavri;

namespace {

const char kToken[] = "1a2b3c4d";

class Env : public AppTestEnv {
 public:
  Env() : AppTestEnv("tavri-app-layout", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/true}) {}
  void SetUp() override {
    AppTestEnv::SetUp();
    port = start_session();
    session().token().set(kToken);
  }
  int port = -1;
};
Env* const g_env = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

class ScopedCatalogue {
 public:
  explicit ScopedCatalogue(const char* locale) {
    QLocale::setDefault(QLocale(locale));
    loaded_ = app::load_catalogue(translator_, locale);
    if (loaded_) QCoreApplication::installTranslator(&translator_);
  }
  ~ScopedCatalogue() {
    if (loaded_) QCoreApplication::removeTranslator(&translator_);
    QLocale::setDefault(QLocale::c());
  }
  bool loaded() const { return loaded_; }

 private:
  QTranslator translator_;
  bool loaded_ = false;
};

bool spin_until(const std::function<bool()>& pred, int seconds = 20) {
  return wait_for(
      [&] {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        return pred();
      },
      seconds);
}

int widest_line(const QFontMetrics& fm, const QString& text) {
  int w = 0;
  for (const QString& line : text.split('\n')) w = std::max(w, fm.horizontalAdvance(line));
  return w;
}

// Every visible widget below `top` lies across inside `view` (in `top`'s
// coordinates), and its text is whole.
void expect_nothing_cut(QWidget* top, const QRect& view) {
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(top) || w->size().isEmpty()) continue;
    if (qobject_cast<QScrollBar*>(w) != nullptr) continue;
    SCOPED_TRACE(w->objectName().toStdString() + " " + w->metaObject()->className());
    const QRect r(w->mapTo(top, QPoint(0, 0)), w->size());
    // The scroll area's own parts.
    if (w->objectName() == "scroll" || w->objectName() == "content" || w->objectName().startsWith("qt_scrollarea"))
      continue;
    EXPECT_GE(r.left(), view.left());
    EXPECT_LE(r.right(), view.right());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
    } else if (auto* e = qobject_cast<app::ElidedLabel*>(w)) {
      if (e->isElided()) {
        EXPECT_NE(e->toolTip().indexOf(e->text().split('\n').first().toHtmlEscaped()), -1);
      }
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      if (l->text().isEmpty()) continue;
      if (l->wordWrap()) {
        EXPECT_GE(l->height(), l->heightForWidth(l->width())) << l->text().toStdString();
      } else {
        EXPECT_GE(l->contentsRect().width(), widest_line(l->fontMetrics(), l->text())) << l->text().toStdString();
      }
    }
  }
}

struct SizeCase {
  const char* locale;
  QSize window;  // the main window this page belongs to
};
const SizeCase kSizes[] = {
    {"en_US", {700, 340}},
    {"en_US", {1280, 800}},
    {"zh_CN", {700, 340}},
    {"zh_CN", {1280, 800}},
};

// The settings page of a window of `window`: the tab column (100 pixels) and
// the status bar (24) are not the page's.
QSize page_of(const QSize& window) { return window - QSize(100, 24); }

}  // namespace

TEST(PanelLayout, SettingsAtEverySizeAndLanguageShowEveryTextWhole) {
  // An old root with a path that has no space to wrap at.
  const std::string long_root = g_env->base() +
                                "/AnAlbumFolderWithARatherLongNameChosenYearsAgo/"
                                "AndBelowItAnotherFolderWithALongName/received";
  g_env->session().config().set_root(long_root.c_str());
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(g_env->session().data_folder() + "/ann/public/Trip")));
  const std::string new_root = g_env->base() + "/new-root";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(new_root)));
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.window.width()) + "x" +
                 std::to_string(c.window.height()));
    ScopedCatalogue catalogue(c.locale);
    ASSERT_TRUE(catalogue.loaded());
    g_env->session().config().set_root(long_root.c_str());
    app::SettingsPanel panel(g_env->session());
    panel.resize(page_of(c.window));
    panel.show();
    ASSERT_TRUE(panel.changeRoot(QString::fromStdString(new_root)));
    QApplication::processEvents();
    auto* note = panel.findChild<QLabel*>("label_root_note");
    ASSERT_TRUE(note->isVisible());
    auto* scroll = panel.findChild<QScrollArea*>("scroll");
    ASSERT_NE(scroll, nullptr);
    expect_nothing_cut(&panel, QRect(QPoint(0, 0), scroll->viewport()->size()));
    // What does not fit in height is reached by scrolling, never cut off.
    auto* content = panel.findChild<QWidget*>("content");
    EXPECT_TRUE(content->height() <= scroll->viewport()->height() || scroll->verticalScrollBar()->isVisible());
    EXPECT_GE(content->height(), content->minimumSizeHint().height());
  }
}

// A later group of its own goes below the others and is laid out with them.
TEST(PanelLayout, SettingsTakeFurtherGroups) {
  ScopedCatalogue catalogue("en_US");
  app::SettingsPanel panel(g_env->session());
  panel.resize(page_of({700, 340}));
  auto* group = new QLabel("A further group of settings");
  group->setObjectName("further");
  panel.addGroup(group);
  panel.show();
  QApplication::processEvents();
  EXPECT_EQ(group->window(), &panel);
  auto* autostart = panel.findChild<QWidget*>("check_autostart");
  EXPECT_GT(group->mapTo(&panel, QPoint(0, 0)).y(), autostart->mapTo(&panel, QPoint(0, 0)).y());
  expect_nothing_cut(&panel, QRect(QPoint(0, 0), panel.findChild<QScrollArea*>("scroll")->viewport()->size()));
}

// A status line longer than the bar: cut with "…", whole in its tip; at a
// width where it fits, nothing is cut.
TEST(PanelLayout, ALongStatusLineElidesWithItsTip) {
  ASSERT_GT(g_env->port, 0);
  ScopedCatalogue catalogue("en_US");
  app::ActivityBar bar(g_env->session(), nullptr, std::string());
  bar.resize(700, 24);
  bar.show();
  const std::string album = "Summer";
  TClient c;
  ASSERT_TRUE(c.Connect(g_env->port));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(
      kToken, "alice", "public", album, "IMG_20240812_101530_family_holidays_with_the_grandparents.JPG", 90000)));
  ASSERT_TRUE(c.SendRaw(random_bytes(1000, 1)));
  c.Close();
  ASSERT_TRUE(spin_until([&] { return bar.openProblems() == 1; }));
  auto* status = bar.findChild<app::ElidedLabel*>("status");
  ASSERT_NE(status, nullptr);
  const QString whole = status->text();
  EXPECT_TRUE(whole.contains("IMG_20240812_101530_family_holidays_with_the_grandparents.JPG")) << whole.toStdString();
  EXPECT_TRUE(status->isElided());
  EXPECT_NE(status->toolTip().indexOf(whole.toHtmlEscaped()), -1);
  expect_nothing_cut(&bar, bar.rect());

  bar.resize(1280, 24);
  QApplication::processEvents();
  EXPECT_FALSE(status->isElided());
  expect_nothing_cut(&bar, bar.rect());
}
