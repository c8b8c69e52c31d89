// Main window layout, tab style, translations by locale and the settings panel,
// offscreen. The window is built without its start-up duties: nothing listens.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTranslator>
#include <QTreeWidget>
#include <QUrl>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/album_panel.h"
#include "app/custom_tab_style.h"
#include "app/desktop_helpers.h"
#include "app/mainwindow.h"
#include "app/pairing_dialog.h"
#include "app/settings_panel.h"
#include "app/translation.h"
#include "host/session.h"
#include "tests/support/app_env.h"

namespace {

// Builds the widgets in this process and compares their texts, geometry, pixels and actions with
// fixed expected values. GoogleTest owns the environment registered here and sets it up before the
// first test, so the tests reach the application and the one shared session through g_env. A test
// that depends on language sets the default locale and installs a catalogue before it builds a
// widget, and undoes both afterwards, because both are global to the process. Geometry and pixels
// are read only after the widget is shown and pending events are processed. The window state file
// is also shared, so tests that need the default size remove it first.
AppTestEnv* const g_env = static_cast<AppTestEnv*>(::testing::AddGlobalTestEnvironment(
    new AppTestEnv("tavri-app-window", AppTestEnvOptions{/*private_tmp=*/false, /*own_album_root=*/true})));

// Installs the catalogue of a locale for the life of the object.
class ScopedLocale {
 public:
  // The default locale is set first because the catalogue is then chosen from QLocale().name(). A
  // locale without a catalogue is not an error here: nothing is installed and lookups give back
  // the keys.
  explicit ScopedLocale(const QString& name) {
    QLocale::setDefault(QLocale(name));
    loaded_ = app::load_catalogue(translator_, QLocale().name());
    if (loaded_) QCoreApplication::installTranslator(&translator_);
  }
  // Only a translator that was installed is removed. The default locale goes back to C, not to
  // whatever was set before, so two of these objects must not be nested.
  ~ScopedLocale() {
    if (loaded_) QCoreApplication::removeTranslator(&translator_);
    QLocale::setDefault(QLocale::c());
  }
  bool loaded() const { return loaded_; }

 private:
  QTranslator translator_;
  bool loaded_ = false;
};

// The WithoutStartup tag picks the constructor that skips the start-up duties. Each call gives a
// new window, but all of them work on the same session, so what a test changes in the session is
// still there for the next one.
std::unique_ptr<app::MainWindow> make_window() {
  return std::make_unique<app::MainWindow>(g_env->session(), app::MainWindow::WithoutStartup{});
}

QToolButton* qr_button(app::MainWindow& w) { return w.qrButton(); }

}  // namespace

TEST(AppWindow, FirstStartSizeTabsAndPages) {
  ScopedLocale en("en_US");
  // A state file left by an earlier window could bring back another size, and the checks for the
  // 700 by 340 default would then fail.
  QFile::remove(app::MainWindow::windowStatePath());
  auto w = make_window();
  EXPECT_EQ(w->objectName(), "MainWindow");
  EXPECT_EQ(w->size(), QSize(700, 340));
  EXPECT_EQ(w->minimumSize(), QSize(700, 340));
  EXPECT_EQ(w->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)) << "the window can grow and be maximised";
  EXPECT_EQ(w->windowTitle(), "Tavri Assistant");

  QTabWidget* tabs = w->tabWidget();
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(w->centralWidget(), tabs);
  // The tab widget gets its final geometry only when the window is shown and the layout has run,
  // so the sizes below cannot be read earlier.
  w->show();
  QApplication::processEvents();
  EXPECT_EQ(tabs->width(), 700);
  // The central widget gets the height left over by the menu bar and the status bar. Their heights
  // depend on font and style, so they are measured instead of written as numbers.
  EXPECT_EQ(tabs->height(), 340 - w->statusBar()->height() - w->menuBar()->height());
  EXPECT_EQ(tabs->tabPosition(), QTabWidget::West);
  EXPECT_EQ(tabs->elideMode(), Qt::ElideNone);
  EXPECT_EQ(tabs->styleSheet(),
            "QTabWidget::pane{background-color:#FFF;border-left: none;}"
            "QTabWidget::tab-bar{alignment:left;background-color:white}");

  ASSERT_EQ(tabs->count(), 3);
  // Page 0 is only a placeholder: an empty label behind a disabled tab without text. It keeps a
  // free slot in the bar for the QR button, which is a separate widget, and it is why the window
  // starts on tab 1.
  auto* qr_page = qobject_cast<QLabel*>(tabs->widget(0));
  ASSERT_NE(qr_page, nullptr);
  EXPECT_TRUE(qr_page->text().isEmpty());
  EXPECT_TRUE(tabs->tabText(0).isEmpty());
  EXPECT_FALSE(tabs->isTabEnabled(0));
  EXPECT_NE(qobject_cast<app::AlbumPanel*>(tabs->widget(1)), nullptr);
  EXPECT_NE(qobject_cast<app::SettingsPanel*>(tabs->widget(2)), nullptr);
  EXPECT_EQ(tabs->tabText(1), "Photos");
  EXPECT_EQ(tabs->tabText(2), "Option");
  EXPECT_TRUE(tabs->isTabEnabled(1));
  EXPECT_EQ(tabs->currentIndex(), 1);

  QToolButton* btn = qr_button(*w);
  ASSERT_NE(btn, nullptr);
  EXPECT_EQ(btn->text(), "QR");
  EXPECT_EQ(btn->size(), QSize(100, 38));
  EXPECT_EQ(btn->styleSheet(), "margin:0px;border:0px solid;color:#5D5D5D;font-size:12px;");
  w->close();
}

// The long title is set after the window is shown, so the bar has to lay itself out again. The
// rectangles must still not change, which shows that the size comes from the style and not from
// the text.
TEST(AppWindow, EveryTabIs100By44WhateverItsTitle) {
  auto w = make_window();
  w->show();
  QTabBar* bar = w->tabWidget()->tabBar();
  w->tabWidget()->setTabText(2, "a very long translated title that would not fit in a hundred pixels");
  QApplication::processEvents();
  for (int i = 0; i < bar->count(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bar->tabRect(i).size(), QSize(100, 44));
  }
  // QRect::bottom() is the last row inside the rectangle, so tabs that touch differ by one. A tab
  // with top 0 and height 44 has bottom 43, and the next one starts at 44.
  EXPECT_EQ(bar->tabRect(1).top(), bar->tabRect(0).bottom() + 1);
  EXPECT_EQ(bar->tabRect(2).top(), bar->tabRect(1).bottom() + 1);
}

TEST(AppWindow, TabStylePaintsSelectedWhiteOthersGreyTextGrey) {
  auto w = make_window();
  w->show();
  QApplication::processEvents();
  QTabBar* bar = w->tabWidget()->tabBar();
  // The grabbed image is indexed below with the bar's own coordinates, which works while one
  // widget unit is one image pixel.
  const QImage img = bar->grab().toImage();
  ASSERT_FALSE(img.isNull());
  // Corners of each tab's block carry the fill colour; no frame is drawn.
  auto corner = [&](int i) { return QColor(img.pixel(bar->tabRect(i).topLeft() + QPoint(2, 2))); };
  EXPECT_EQ(corner(1), QColor("#FFFFFF"));  // selected: the album panel
  EXPECT_EQ(corner(2), QColor("#EEEEEE"));
  EXPECT_EQ(corner(0), QColor("#EEEEEE"));

  // The settings tab's text is drawn in #5D5D5D (anti-aliased edges aside).
  bool text_colour = false;
  // One pixel of exactly this colour is enough, and both loops stop at the first hit. Blended edge
  // pixels simply do not match, so no tolerance is needed.
  const QRect r = bar->tabRect(2);
  for (int y = r.top(); y <= r.bottom() && !text_colour; ++y)
    for (int x = r.left(); x <= r.right() && !text_colour; ++x)
      text_colour = QColor(img.pixel(x, y)) == QColor("#5D5D5D");
  EXPECT_TRUE(text_colour);

  // Changing the page must swap the two fills: tab 2 turns white and tab 1 grey. A second grab is
  // needed because the first image does not follow the widget.
  w->tabWidget()->setCurrentIndex(2);
  QApplication::processEvents();
  const QImage img2 = bar->grab().toImage();
  EXPECT_EQ(QColor(img2.pixel(bar->tabRect(2).topLeft() + QPoint(2, 2))), QColor("#FFFFFF"));
  EXPECT_EQ(QColor(img2.pixel(bar->tabRect(1).topLeft() + QPoint(2, 2))), QColor("#EEEEEE"));
}

// The contents size of 3 by 500 is far from the result in both directions, so 100 by 44 cannot
// come from it. For a push button the answer must equal that of the application's style, which
// shows that other elements are passed through unchanged.
TEST(AppWindow, TabStyleSizesOnlyTabs) {
  app::CustomTabStyle style;
  QStyleOptionTab tab;
  EXPECT_EQ(style.sizeFromContents(QStyle::CT_TabBarTab, &tab, QSize(3, 500)), QSize(100, 44));
  QStyleOptionButton button;
  const QSize base = QApplication::style()->sizeFromContents(QStyle::CT_PushButton, &button, QSize(40, 10));
  EXPECT_EQ(style.sizeFromContents(QStyle::CT_PushButton, &button, QSize(40, 10)), base);
}

// One row of expected texts for a locale. Where no catalogue loads, the expected text is the
// translation key itself, because Qt returns the source text when it finds no translation.
struct LocaleCase {
  const char* locale;
  const char* title;
  const char* qr;
  const char* photos;
  const char* option;
  const char* open_button;
  const char* access_public;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// LocaleCase. Without it, a failure would print the raw bytes of the struct, which are mostly
// pointers.
void PrintTo(const LocaleCase& c, std::ostream* os) { *os << c.locale; }

class AppWindowLocale : public ::testing::TestWithParam<LocaleCase> {};

// The locale is installed before the window is built, so that the window's texts are looked up in
// that catalogue. AlbumPanel::tr is called directly at the end, which covers the panel's own
// context without needing an album on screen.
TEST_P(AppWindowLocale, TextsFollowTheLocale) {
  const LocaleCase& c = GetParam();
  ScopedLocale locale(c.locale);
  auto w = make_window();
  EXPECT_EQ(w->windowTitle(), QString::fromUtf8(c.title));
  EXPECT_EQ(qr_button(*w)->text(), QString::fromUtf8(c.qr));
  EXPECT_EQ(w->tabWidget()->tabText(1), QString::fromUtf8(c.photos));
  EXPECT_EQ(w->tabWidget()->tabText(2), QString::fromUtf8(c.option));
  auto* open = w->tabWidget()->widget(2)->findChild<QPushButton*>("btn_open_album");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->text(), QString::fromUtf8(c.open_button));
  EXPECT_EQ(app::AlbumPanel::tr("access_public"), QString::fromUtf8(c.access_public));
}

// The locale name becomes the last part of the test name. GoogleTest accepts only letters, digits
// and underscores there and wants each name once, so a locale written with a hyphen, or listed
// twice, would not work.
INSTANTIATE_TEST_SUITE_P(
    Locales, AppWindowLocale,
    ::testing::Values(LocaleCase{"en_US", "Tavri Assistant", "QR", "Photos", "Option", "Open Album Root Dir", "Public"},
                      LocaleCase{"en_GB", "Tavri Assistant", "QR", "Photos", "Option", "Open Album Root Dir", "Public"},
                      LocaleCase{"zh_CN", "Tavri助手", "本机二维码", "相册", "设置", "打开相册根目录", "公共"},
                      LocaleCase{"zh_TW", "appname", "main_tab_qr", "main_tab_backup", "main_tab_option",
                                 "form_upload_open_album_root", "access_public"},
                      LocaleCase{"de_DE", "appname", "main_tab_qr", "main_tab_backup", "main_tab_option",
                                 "form_upload_open_album_root", "access_public"},
                      LocaleCase{"C", "appname", "main_tab_qr", "main_tab_backup", "main_tab_option",
                                 "form_upload_open_album_root", "access_public"}),
    [](const ::testing::TestParamInfo<LocaleCase>& p) { return std::string(p.param.locale); });

// The whole catalogue, in both languages, with its contexts.
TEST(AppTranslation, CatalogueEntries) {
  // An entry is found by context and key together. main_tab_qr is listed for both MainWindow and
  // PairingDialog because each class looks it up in its own context.
  struct Entry {
    const char* context;
    const char* key;
    const char* en;
    const char* zh;
  };
  // The numbered placeholders let a language change the word order. In error_disk_full the English
  // text begins with %1 from %2, while the Chinese one names %2 first. Renumbering them in one
  // language would swap file and sender there.
  const Entry entries[] = {
      {"MainWindow", "appname", "Tavri Assistant", "Tavri助手"},
      {"MainWindow", "check_wifi", "Can not connect to WIFI, check your network please!", "请检查网络连接是否正常!"},
      {"MainWindow", "main_tab_qr", "QR", "本机二维码"},
      {"MainWindow", "main_tab_backup", "Photos", "相册"},
      {"MainWindow", "main_tab_option", "Option", "设置"},
      {"PairingDialog", "main_tab_qr", "QR", "本机二维码"},
      {"AlbumPanel", "access_private", "Private", "私人"},
      {"AlbumPanel", "access_public", "Public", "公共"},
      {"SettingsPanel", "dialog_setting_label_root", "album save path", "相册保存路径"},
      {"QWidget", "form_upload_open_album_root", "Open Album Root Dir", "打开相册根目录"},
      {"QWidget", "form_upload_use_tavri_scan", "scan QR by tavri", "使用手机 [Tavri] 扫描建立连接"},
      {"QWidget", "address_in_use", "Another instance is running!", "已有另一个程序在运行中!"},
      // What the window shows of arriving backups.
      {"MainWindow", "error_folder", "Cannot open the folder %1", "无法打开文件夹 %1"},
      {"AlbumPanel", "empty_hint", "No photos yet. Scan the pairing code with the Tavri app.",
       "还没有照片。请用手机上的 Tavri 应用扫描配对二维码。"},
      {"AlbumPanel", "empty_show_qr", "Show pairing code", "显示配对二维码"},
      {"AlbumPanel", "album_empty", "no files yet", "暂无文件"},
      {"AlbumPanel", "album_last_arrival", "last %1", "最近接收 %1"},
      {"ActivityBar", "activity_receiving", "Receiving %3 from %1 (%2)", "正在接收 %1 的 %3（%2）"},
      {"ActivityBar", "activity_so_far", "%1, %2 so far", "已收到 %1，共 %2"},
      {"ActivityBar", "activity_between_files", "Backing up from %1…", "正在备份 %1 的照片…"},
      {"ActivityBar", "activity_last_backup", "Last backup: %1, %2 (%3), %4", "上次备份：%1，%2（%3），%4"},
      {"ActivityBar", "problems_tooltip", "Recent problems (click to see the list):", "最近的问题（点击查看列表）："},
      {"ActivityBar", "problems_title", "Recent problems", "最近的问题"},
      {"ActivityBar", "error_disk_full", "Disk full: %1 from %2 was not stored; free space on %3",
       "磁盘已满：%2 发来的 %1 未能保存，请清理 %3 所在磁盘的空间"},
      {"ActivityBar", "error_broken_off", "%1 from %2 was cut off before it was complete and was not stored",
       "%2 发来的 %1 传输中断，未能保存"},
      {"ActivityBar", "error_not_stored", "Could not store %1 from %2: write error", "无法保存 %2 发来的 %1：写入出错"},
      {"ActivityBar", "error_bad_token", "A phone with an old pairing code tried to connect from %1: scan the new code",
       "一台使用旧配对码的手机尝试从 %1 连接：请在手机上重新扫描新的二维码"},
      {"ActivityBar", "unknown_address", "an unknown address", "未知地址"},
      {"Notifier", "notify_backed_up_both", "%1: %2 and %3 backed up", "%1：已备份 %2和 %3"},
      {"Notifier", "notify_backed_up", "%1: %2 backed up", "%1：已备份 %2"},
  };
  // Both catalogues are asked directly and not installed, so they can be compared side by side and
  // neither can answer for the other.
  QTranslator en, zh;
  ASSERT_TRUE(app::load_catalogue(en, "en_US"));
  ASSERT_TRUE(app::load_catalogue(zh, "zh_CN"));
  EXPECT_EQ(en.language(), "en_US");
  EXPECT_EQ(zh.language(), "zh_CN");
  for (const Entry& e : entries) {
    SCOPED_TRACE(std::string(e.context) + "/" + e.key);
    EXPECT_EQ(en.translate(e.context, e.key), QString::fromUtf8(e.en));
    EXPECT_EQ(zh.translate(e.context, e.key), QString::fromUtf8(e.zh));
  }
  // Counts take the plural of each language.
  struct Count {
    const char* context;
    const char* key;
    int n;
    const char* en;
    const char* zh;
  };
  // English has separate forms for one and many, and zero takes the plural: 0 gives "0 files" and
  // 1 gives "1 file". Chinese uses one form for every count.
  const Count counts[] = {
      {"AlbumPanel", "count_photos", 1, "1 photo", "1 张照片"},
      {"AlbumPanel", "count_photos", 12, "12 photos", "12 张照片"},
      {"AlbumPanel", "count_videos", 1, "1 video", "1 个视频"},
      {"Notifier", "count_videos", 3, "3 videos", "3 个视频"},
      {"Notifier", "count_photos", 42, "42 photos", "42 张照片"},
      {"ActivityBar", "count_files", 1, "1 file", "1 个文件"},
      {"ActivityBar", "count_files", 0, "0 files", "0 个文件"},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(std::string(c.context) + "/" + c.key + "/" + std::to_string(c.n));
    // Counts go through QCoreApplication because it both chooses the plural form and puts the
    // number in place of %n; a translator asked directly would leave %n in the text. Each
    // catalogue is removed before the next is installed, since Qt searches all installed ones and
    // an entry missing in Chinese could otherwise be answered in English.
    QCoreApplication::installTranslator(&en);
    EXPECT_EQ(QCoreApplication::translate(c.context, c.key, nullptr, c.n), QString::fromUtf8(c.en));
    QCoreApplication::removeTranslator(&en);
    QCoreApplication::installTranslator(&zh);
    EXPECT_EQ(QCoreApplication::translate(c.context, c.key, nullptr, c.n), QString::fromUtf8(c.zh));
    QCoreApplication::removeTranslator(&zh);
  }
  // Keys live in their own context only, and "cant_gen_token" has no entry.
  EXPECT_TRUE(en.translate("QWidget", "appname").isEmpty());
  // A catalogue asked directly returns an empty string for an unknown entry.
  // QCoreApplication::translate would return the key instead, so this check works only on the
  // translator itself.
  EXPECT_TRUE(en.translate("MainWindow", "access_public").isEmpty());
  EXPECT_TRUE(en.translate("QWidget", "cant_gen_token").isEmpty());
  EXPECT_TRUE(zh.translate("QWidget", "cant_gen_token").isEmpty());
  EXPECT_TRUE(en.translate("MainWindow", "MainWindow").isEmpty());
}

TEST(AppTranslation, SearchCutsTheLocaleName) {
  struct Case {
    const char* locale;
    bool loads;
    const char* language;
  };
  // The search shortens a name but does not move sideways to another region. Cutting en_GB gives
  // en, which loads the en_US catalogue; cutting zh_TW gives zh, which loads nothing, although
  // zh_CN exists.
  const Case cases[] = {{"en_US", true, "en_US"}, {"en_GB", true, "en_US"}, {"en", true, "en_US"},
                        {"zh_CN", true, "zh_CN"}, {"zh_TW", false, ""},     {"zh", false, ""},
                        {"de_DE", false, ""},     {"C", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // A new translator for each row, so that a catalogue loaded for an earlier locale cannot pass
    // for the result of this one.
    QTranslator t;
    EXPECT_EQ(app::load_catalogue(t, c.locale), c.loads);
    if (c.loads) {
      EXPECT_EQ(t.language(), c.language);
    }
  }
  // The path is made from the full locale name. Shortening happens during loading, so the path may
  // name a file that does not exist.
  EXPECT_EQ(app::catalogue_path("en_GB"), ":/res/lang/lang_en_GB.qm");
}

TEST(AppTranslation, InstallFollowsTheSystemLocale) {
  QLocale::setDefault(QLocale("zh_CN"));
  // The caller owns the returned translator, and a null pointer means that no catalogue fits the
  // locale.
  std::unique_ptr<QTranslator> zh(app::install_translation(*g_env->app()));
  ASSERT_NE(zh, nullptr);
  EXPECT_EQ(QCoreApplication::translate("MainWindow", "appname"), "Tavri助手");
  // The Chinese catalogue has to go before the de_DE half, which expects the plain key and would
  // otherwise still get the Chinese title.
  QCoreApplication::removeTranslator(zh.get());

  QLocale::setDefault(QLocale("de_DE"));
  EXPECT_EQ(app::install_translation(*g_env->app()), nullptr);
  EXPECT_EQ(QCoreApplication::translate("MainWindow", "appname"), "appname");
  // No ScopedLocale is used here, so the default is put back by hand for the tests that follow.
  QLocale::setDefault(QLocale::c());
}

TEST(AppHelpers, GlobalFontIsCourierNewAt14px) {
  // The first font is changed on purpose. The second call must still give 14 pixels, which shows
  // that callers get their own copy and cannot alter the font for others. family() returns the
  // requested name, so Courier New need not be installed.
  QFont a = app::global_font();
  a.setPixelSize(30);
  const QFont b = app::global_font();
  EXPECT_EQ(b.family(), "Courier New");
  EXPECT_EQ(b.pixelSize(), 14);
  EXPECT_FALSE(b.italic());
  EXPECT_EQ(b.weight(), QFont().weight());
}

// Shows message_box and returns the text of the box, closed by a timer.
QString shown_text(const std::function<void()>& show) {
  QString text;
  bool parentless = false;
  // The timer is queued before show() runs, because the message box blocks until it is closed. It
  // then fires inside the box's own event loop. The locals captured by reference outlive it, since
  // show() returns only after the box is done.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // With no message box in front, parentless stays false, and the check after show() reports it.
    if (box == nullptr) return;
    text = box->text();
    parentless = box->parentWidget() == nullptr;
    // Ends the box's event loop, which lets show() return to this function.
    box->done(0);
  });
  show();
  EXPECT_TRUE(parentless);
  return text;
}

TEST(AppHelpers, MessageBoxShowsTheTextCutAtACharacter) {
  EXPECT_EQ(shown_text([] { app::message_box("%s", "Another instance is running!"); }), "Another instance is running!");
  EXPECT_EQ(shown_text([] { app::message_box("port %d", 21575); }), "port 21575");
  // 511 bytes at most; a two-byte character that does not fit whole is left out.
  const std::string ascii(510, 'a');
  // 510 bytes plus the two-byte character make 512, one more than the limit. The character is
  // dropped whole, and the text ends after the 510 letters, without the tail.
  const std::string text = ascii + "\xC3\xA9" + "tail";
  EXPECT_EQ(shown_text([&] { app::message_box("%s", text.c_str()); }), QString::fromStdString(ascii));
  // The matching case just inside the limit: 509 plus 2 is exactly 511, so the character is kept.
  const std::string fits(509, 'b');
  EXPECT_EQ(shown_text([&] { app::message_box("%s\xC3\xA9", fits.c_str()); }),
            QString::fromStdString(fits + "\xC3\xA9"));
}

TEST(AppHelpers, DialogStyleDropsMaximiseAndHelp) {
  QDialog d;
  // Both hints are switched on first, so that finding them gone afterwards proves that
  // style_dialog removed them and not that they were never set.
  d.setWindowFlags(d.windowFlags() | Qt::WindowMaximizeButtonHint | Qt::WindowContextHelpButtonHint);
  app::style_dialog(&d);
  const Qt::WindowFlags f = d.windowFlags();
  EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(f & Qt::WindowContextHelpButtonHint);
  EXPECT_TRUE(f & Qt::CustomizeWindowHint);
  EXPECT_TRUE(f & Qt::MSWindowsFixedSizeDialogHint);
  // A null dialog is accepted and ignored; the call only has to return.
  app::style_dialog(nullptr);
}

// Records the URLs handed to the file manager instead of opening them.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  // Qt calls the handler by the name "open" through the meta-object, so that method must stay a
  // slot taking one QUrl. Renaming it would still compile, but no URL would arrive.
  UrlRecorder() { QDesktopServices::setUrlHandler("file", this, "open"); }
  // The handler is global to the process, so it is taken away when the recorder goes and file URLs
  // are handled normally again.
  ~UrlRecorder() override { QDesktopServices::unsetUrlHandler("file"); }
  std::vector<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

// The open button keeps its place and opens the data folder each time; the
// album root, once hidden here, is now shown with its "Change…" button.
TEST(AppSettings, TheOpenButtonOpensTheDataFolderAndTheRootIsShown) {
  ScopedLocale en("en_US");
  app::SettingsPanel form(g_env->session());
  form.show();
  QApplication::processEvents();
  EXPECT_EQ(form.objectName(), "SettingsPanel");
  EXPECT_EQ(form.size(), QSize(600, 340));

  // The children are looked up by object name, so these names are part of what the panel promises:
  // renaming one breaks this test, and btn_open_album is also used by the locale test.
  auto* label = form.findChild<QLabel*>("label_root");
  auto* input = form.findChild<QPlainTextEdit*>("input_root");
  auto* choose = form.findChild<QPushButton*>("btn_select_path");
  auto* open = form.findChild<QPushButton*>("btn_open_album");
  // Stops the test here if a child is missing, before the pointers are used.
  ASSERT_TRUE(label && input && choose && open);
  EXPECT_TRUE(label->isVisible());
  EXPECT_TRUE(input->isVisible());
  EXPECT_TRUE(choose->isVisible());
  EXPECT_TRUE(open->isVisible());
  EXPECT_EQ(open->size(), QSize(251, 51));
  EXPECT_EQ(open->text(), "Open Album Root Dir");
  EXPECT_EQ(label->text(), "album save path");
  EXPECT_TRUE(input->isReadOnly());
  EXPECT_EQ(input->toPlainText(), QString::fromStdString(g_env->session().root()));
  EXPECT_FALSE(QImage(":res/image/icons8-folder-50.png").isNull());

  // Must exist before the first click, or the click would open a real file manager. Two clicks
  // must give two URLs, so the button is not limited to a single use.
  UrlRecorder rec;
  open->click();
  open->click();
  ASSERT_EQ(rec.urls.size(), 2u);
  // The folder opened is kelpbox_data inside the album root, not the root shown in the text field.
  const QUrl want = QUrl::fromLocalFile(QString::fromStdString(g_env->session().root() + "/kelpbox_data"));
  EXPECT_EQ(rec.urls[0], want);
  EXPECT_EQ(rec.urls[1], want);
}

TEST(AppResources, ImagesAreEmbedded) {
  const struct {
    const char* path;
    int size;
  } images[] = {{":/res/image/Icon-512.png", 512},          {":/res/image/icons8-settings-50.png", 50},
                {":/res/image/icons8-settings-67.png", 67}, {":/res/image/icons8-folder-50.png", 50},
                {":/res/image/icons8-folder-30.png", 30},   {":/res/image/icons8-file-folder-48.png", 48},
                {":/res/image/icons8-more-48.png", 48}};
  for (const auto& im : images) {
    SCOPED_TRACE(im.path);
    // A path missing from the embedded resources gives a null image, which the next check turns
    // into a failure that names the path.
    const QImage img(im.path);
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.size(), QSize(im.size, im.size));
    // Something is drawn: not a blank, fully transparent square.
    bool opaque = false;
    // Any alpha above 0 counts as drawn, even a nearly transparent pixel, and the scan stops at
    // the first one.
    for (int y = 0; y < img.height() && !opaque; ++y)
      for (int x = 0; x < img.width() && !opaque; ++x) opaque = qAlpha(img.pixel(x, y)) > 0;
    EXPECT_TRUE(opaque);
  }
}

// The menu entry the desktop shows: it starts this program with its icon.
TEST(AppDesktopEntry, StartsTheProgramWithItsIcon) {
  // The file is read from the source tree through a path set at build time, so the test does not
  // need an installed program.
  QFile f(QString(TAVRI_SOURCE_DIR) + "/resources/tavri-assistant.desktop");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines[0], "[Desktop Entry]");
  std::map<QString, QString> keys;
  for (const QString& line : lines) {
    const int eq = line.indexOf('=');
    // Only the first equals sign splits, so a value may contain more of them. Lines without one
    // (index -1), such as the group header, and lines with an empty key (index 0) are skipped.
    // Exec=tavri-assistant splits at index 4.
    if (eq > 0) keys[line.left(eq)] = line.mid(eq + 1);
  }
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Tavri Assistant");
  EXPECT_EQ(keys["Exec"], "tavri-assistant");
  EXPECT_EQ(keys["Icon"], "tavri-assistant");
  // A list value in a desktop entry ends with a semicolon. The empty last element this leaves
  // after split does not disturb the search for Graphics.
  EXPECT_TRUE(keys["Categories"].endsWith(';'));
  EXPECT_TRUE(keys["Categories"].split(';').contains("Graphics"));
}

// The QR button lies over the first tab at every size, above the tab bar,
// and screen readers find it among the tab widget's children (a tab bar
// lists its tabs only).
TEST(AppWindow, QrButtonLiesOverTheFirstTabAndIsListed) {
  QFile::remove(app::MainWindow::windowStatePath());
  auto w = make_window();
  w->show();
  QApplication::processEvents();
  QTabBar* bar = w->tabWidget()->tabBar();
  QToolButton* btn = qr_button(*w);
  ASSERT_NE(btn, nullptr);
  // The last size repeats the first, so the button has to follow the tab when the window shrinks
  // again as well as when it grows.
  for (const QSize size : {QSize(700, 340), QSize(1280, 800), QSize(700, 340)}) {
    SCOPED_TRACE(size.width());
    w->resize(size);
    QApplication::processEvents();
    EXPECT_TRUE(btn->isVisible());
    // mapTo and mapFrom work only between a widget and its ancestor, so the position goes through
    // the window, which contains both the button and the bar.
    const QRect on_bar(bar->mapFrom(w.get(), btn->mapTo(w.get(), QPoint(0, 0))), btn->size());
    EXPECT_TRUE(bar->tabRect(0).contains(on_bar.center())) << on_bar.x() << "," << on_bar.y();
    // childAt returns the topmost child at that point, so this fails if the tab bar or a page
    // covers the button, even though isVisible() would still be true.
    EXPECT_EQ(w->childAt(btn->mapTo(w.get(), btn->rect().center())), btn);
  }
  QAccessibleInterface* tabs = QAccessible::queryAccessibleInterface(w->tabWidget());
  ASSERT_NE(tabs, nullptr);
  bool listed = false;
  // child(i) may be null for an index without an interface, so it is checked before its object is
  // compared.
  for (int i = 0; i < tabs->childCount(); ++i) listed = listed || (tabs->child(i) && tabs->child(i)->object() == btn);
  EXPECT_TRUE(listed);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(btn);
  ASSERT_NE(a->parent(), nullptr);
  EXPECT_EQ(a->parent()->object(), w->tabWidget());
  EXPECT_EQ(a->role(), QAccessible::Button);
  w->close();
  // Removed again after closing, so that the sizes tried here do not reach a window built by a
  // later test.
  QFile::remove(app::MainWindow::windowStatePath());
}

TEST(AppWindow, QrButtonOpensAFreshDialogAboveTheCentre) {
  g_env->session().token().set("0123abcd");
  auto w = make_window();
  w->move(200, 150);
  w->show();
  QApplication::processEvents();
  QToolButton* btn = qr_button(*w);
  // The second round shows that the button works again after its dialog was closed, and that it
  // again brings up exactly one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    btn->click();
    QApplication::processEvents();
    app::PairingDialog* dialog = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<app::PairingDialog*>(top);
      // Closed dialogs can still be in the list of top-level widgets until they are deleted, so
      // only visible ones count. A second visible one fails the check below.
      if (d && d->isVisible()) {
        EXPECT_EQ(dialog, nullptr) << "one dialog per click";
        dialog = d;
      }
    }
    ASSERT_NE(dialog, nullptr);
    // A window with geometry 700 by 340 at (200, 150) has its centre at (549, 319). A dialog of
    // 300 by 300 has its own centre at (149, 149), so it would belong at (400, 140), which
    // includes the 30 pixels upwards.
    EXPECT_EQ(dialog->pos(), w->geometry().center() - dialog->rect().center() - QPoint(0, 30));
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    dialog->close();
    QApplication::processEvents();
    // Outside a running event loop processEvents does not carry out deferred deletes. They are
    // sent explicitly, so that a dialog closed in one round is not still waiting for deletion in
    // the next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

#include "test_app_window.moc"

using namespace tavri;
