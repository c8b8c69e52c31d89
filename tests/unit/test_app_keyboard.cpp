// The keyboard in the settings page and the windows it opens: Tab reaches
// every control, each control looks different while it has the focus (the
// keyboard's place is seen), and each has a name and a description for
// screen readers. One table of windows, each with the controls Tab must
// reach and the part of the window whose controls are checked.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QTranslator>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/activity_bar.h"
#include "app/mainwindow.h"
#include "app/open_folder.h"
#include "app/phone_list_dialog.h"
#include "app/settings_panel.h"
#include "app/store_check_box.h"
#include "app/translation.h"
#include "host/phone_book.h"
#include "tests/support/app_env.h"

namespace {

// Opens one window per table entry and walks the keyboard focus round it with synthetic Tab
// presses. An entry's open function builds the window and returns a Window: where Tab starts, what
// it must reach and which areas are checked. The single parameterised test pictures a control when
// it first gets the focus and again after the focus leaves, then compares the two and reads its
// accessible texts. The fixture sets up texts and cursor before an entry opens its window, and the
// entries share the one session behind g_env.
AppTestEnv* const g_env = static_cast<AppTestEnv*>(
    ::testing::AddGlobalTestEnvironment(new AppTestEnv("tavri-app-keyboard", AppTestEnvOptions{false, true})));

// sendEvent delivers at once and does not take ownership, so both events can live on the stack and
// the focus has moved by the time this returns, unless the widget keeps Tab for itself.
void press_tab(QWidget* w) {
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  QApplication::sendEvent(w, &down);
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
  QApplication::sendEvent(w, &up);
}

// The control a focused widget belongs to (an editable combo box's line edit
// is the combo box's).
QWidget* control_of(QWidget* w) {
  // A line edit whose parent is no combo box stands for itself, and null passes through as null,
  // which the walk reads as no focus.
  if (w != nullptr && qobject_cast<QLineEdit*>(w) && qobject_cast<QComboBox*>(w->parentWidget()))
    return w->parentWidget();
  return w;
}

// reach must not be empty, since the walk starts at its first entry. scope may be wider than
// reach: a whole page there also checks controls that reach does not list. A default Window, with
// top null, means the window could not be opened.
struct Window {
  QWidget* top = nullptr;       // the window Tab goes round in
  std::vector<QWidget*> reach;  // what Tab must reach
  std::vector<QWidget*> scope;  // controls inside these are checked
};

// The table is built before the global environment is set up, so an entry holds a function that
// opens the window later, inside the test body, when the session can be used.
struct KeyboardCase {
  const char* name;
  // Opens the window; `keep` holds what must live as long as the case.
  std::function<Window(std::vector<std::shared_ptr<void>>& keep)> open;
};

// Found by gtest through the argument's namespace; without it a failure would print the parameter
// as raw bytes.
void PrintTo(const KeyboardCase& c, std::ostream* os) { *os << c.name; }

class Keyboard : public ::testing::TestWithParam<KeyboardCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app::load_catalogue(translator_, "en_US"));
    QCoreApplication::installTranslator(&translator_);
    QFile::remove(app::MainWindow::windowStatePath());
    // A text cursor that does not blink: drawn whenever its field has the focus.
    flash_ = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);
  }
  void TearDown() override {
    QApplication::setCursorFlashTime(flash_);
    QCoreApplication::removeTranslator(&translator_);
    // Runs after the test body, so state written there while a window closes does not reach the
    // next case.
    QFile::remove(app::MainWindow::windowStatePath());
  }
  QTranslator translator_;
  int flash_ = 0;
};

TEST_P(Keyboard, TabReachesEveryControlWithAVisibleFocusAndANameAndDescription) {
  // Declared before win, so the owners in it outlive the raw pointers win holds.
  std::vector<std::shared_ptr<void>> keep;
  const Window win = GetParam().open(keep);
  ASSERT_NE(win.top, nullptr);
  win.top->show();
  // QApplication::focusWidget() gives a widget only within the active window, so the window is
  // activated and the pending events handled before the walk begins.
  win.top->activateWindow();
  QApplication::setActiveWindow(win.top);
  QApplication::processEvents();
  for (QWidget* w : win.reach) ASSERT_NE(w, nullptr);

  auto in_scope = [&](QWidget* w) {
    // isAncestorOf is false for the widget itself, so a control listed directly in scope needs the
    // equality test.
    for (QWidget* s : win.scope)
      if (s == w || s->isAncestorOf(w)) return true;
    return false;
  };
  // Each control is drawn with the focus and again once Tab has moved on.
  std::map<QWidget*, QImage> focused, plain;
  // Keeps the order of first visits, so that failures come in Tab order; the maps are sorted by
  // pointer.
  std::vector<QWidget*> order;
  QWidget* before = nullptr;
  // The Tab reason makes the first control take the focus the same way as those reached later by
  // key.
  win.reach.front()->setFocus(Qt::TabFocusReason);
  // A control needs two steps: with A then B, step 0 pictures A focused, step 1 pictures A plain
  // and B focused. Sixty steps go round the 13 controls listed for the settings page more than
  // four times, and the bound ends the walk if a control holds on to Tab.
  for (int i = 0; i < 60; ++i) {
    QApplication::processEvents();
    QWidget* now = control_of(QApplication::focusWidget());
    if (before != nullptr && before != now && focused.count(before) && !plain.count(before))
      plain[before] = before->grab().toImage();
    if (now != nullptr && !focused.count(now)) {
      focused[now] = now->grab().toImage();
      order.push_back(now);
    }
    before = now;
    // The key goes to the widget that really has the focus, not to the combo box control_of may
    // name for it; with no focus at all the window gets it.
    press_tab(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : win.top);
  }
  for (QWidget* w : win.reach)
    EXPECT_TRUE(focused.count(w)) << "Tab never reached " << w->metaObject()->className() << " "
                                  << w->objectName().toStdString();
  for (QWidget* w : order) {
    if (!in_scope(w)) continue;
    SCOPED_TRACE(std::string(w->metaObject()->className()) + " " + w->objectName().toStdString());
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->text(QAccessible::Name).isEmpty());
    // For plain widgets Qt falls back to the tooltip when no accessible description is set, so a
    // tooltip satisfies this too.
    EXPECT_FALSE(a->text(QAccessible::Description).isEmpty());
    ASSERT_TRUE(plain.count(w)) << "the focus never left it";
    // The style draws a dialog's default button (the one Enter presses) as
    // it draws a focused one.
    auto* button = qobject_cast<QPushButton*>(w);
    // Skips only the picture comparison; name and description have been checked by now.
    if (button != nullptr && button->isDefault()) continue;
    EXPECT_NE(focused[w], plain[w]) << "it looks the same with and without the focus";
  }
  win.top->close();
}

template <typename T>
T* child(QWidget* in, const char* name) {
  // Searches all levels below `in` and gives null when name or type does not match; the null check
  // on reach then fails the test before the walk.
  return in->findChild<T*>(name);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Keyboard,
    ::testing::Values(
        KeyboardCase{"SettingsPage",
                     [](std::vector<std::shared_ptr<void>>& keep) {
                       auto w = std::make_shared<app::MainWindow>(g_env->session(), app::MainWindow::WithoutStartup{});
                       // Stored as shared_ptr<void>, it still destroys the window as a MainWindow.
                       keep.push_back(w);
                       // Tab passes over hidden widgets, so the page must be the current one.
                       w->tabWidget()->setCurrentIndex(2);
                       // A problem, so that the problems button shows.
                       w->activityBar()->addProblem("a problem");
                       QWidget* page = w->tabWidget()->widget(2);
                       return Window{w.get(),
                                     {w->qrButton(), child<QPlainTextEdit>(page, "input_root"),
                                      child<QPushButton>(page, "btn_select_path"),
                                      child<QPushButton>(page, "btn_open_album"),
                                      child<QPushButton>(page, "btn_new_pairing"),
                                      child<QPushButton>(page, "btn_phones"),
                                      child<QCheckBox>(page, "check_autostart"), child<QComboBox>(page, "copy_dest"),
                                      child<QPushButton>(page, "copy_choose_folder"),
                                      child<QLineEdit>(page, "copy_limit"), child<QPushButton>(page, "copy_save"),
                                      child<QPushButton>(page, "history"),
                                      child<QToolButton>(w->activityBar(), "problems")},
                                     {w->qrButton(), page, w->activityBar()}};
                     }},
        KeyboardCase{"PhonesDialog",
                     [](std::vector<std::shared_ptr<void>>& keep) {
                       host::Phone added;
                       EXPECT_EQ(host::add_phone(host::phones_path(), "Kitchen phone", "", &added), 0);
                       auto* dialog = new app::PhoneListDialog(g_env->session());
                       keep.push_back(std::shared_ptr<app::PhoneListDialog>(dialog));
                       // The button's name carries the phone's id: id 3 is looked up as
                       // "forget_3". Hence the phone is added first and its id read back through
                       // added.
                       QWidget* forget = dialog->findChild<QPushButton*>("forget_" + QString::number(added.id));
                       if (forget != nullptr) {
                         EXPECT_EQ(QAccessible::queryAccessibleInterface(forget)->text(QAccessible::Name),
                                   "Forget Kitchen phone");
                       }
                       return Window{dialog, {dialog->table(), forget, dialog->sharedSwitch()}, {dialog}};
                     }},
        KeyboardCase{"PathDialog",
                     [](std::vector<std::shared_ptr<void>>& keep) {
                       QPointer<QDialog> dialog = app::show_path_dialog("Nothing can open it.", "/tmp/album/a.jpg");
                       // Keeps only the QPointer alive, not the dialog: a QPointer does not own
                       // what it points to and turns null if the dialog is deleted.
                       keep.push_back(std::make_shared<QPointer<QDialog>>(dialog));
                       auto* buttons = dialog->findChild<QDialogButtonBox*>();
                       return Window{dialog.data(),
                                     {child<QLineEdit>(dialog, "path_field"), child<QPushButton>(dialog, "copy_path"),
                                      buttons->button(QDialogButtonBox::Close)},
                                     {dialog.data()}};
                     }},
        KeyboardCase{"ProblemList",
                     [](std::vector<std::shared_ptr<void>>& keep) {
                       auto w = std::make_shared<app::MainWindow>(g_env->session(), app::MainWindow::WithoutStartup{});
                       keep.push_back(w);
                       w->activityBar()->addProblem("a problem");
                       w->activityBar()->showProblems();
                       QDialog* list = nullptr;
                       // The list is a top-level window of its own, recognised among the open ones
                       // as a dialog that has a "dismiss" button; with several, the last one found
                       // is taken.
                       for (QWidget* top : QApplication::topLevelWidgets())
                         if (auto* d = qobject_cast<QDialog*>(top); d && d->findChild<QPushButton*>("dismiss")) list = d;
                       // ASSERT cannot be used in a function that returns a value, so the failure
                       // is noted here and the empty Window ends the test at its check of top.
                       EXPECT_NE(list, nullptr);
                       if (list == nullptr) return Window{};
                       auto* buttons = list->findChild<QDialogButtonBox*>();
                       return Window{list,
                                     {child<QPlainTextEdit>(list, "list"), child<QPushButton>(list, "dismiss"),
                                      buttons->button(QDialogButtonBox::Close)},
                                     {list}};
                     }}),
    [](const ::testing::TestParamInfo<KeyboardCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
