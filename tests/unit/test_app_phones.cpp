// Phones paired from the window, against the real server of this process:
// each "Pair a phone" draws a code of its own, the phones dialog of the
// settings panel lists what each phone sent, and "Forget" shuts one phone out
// at once while the other keeps working.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QTranslator>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/mainwindow.h"
#include "app/pairing_dialog.h"
#include "app/phone_list_dialog.h"
#include "app/phone_question_bar.h"
#include "app/settings_panel.h"
#include "app/translation.h"
#include "host/phone_book.h"
#include "host/session.h"
#include "tests/support/app_env.h"
#include "tests/support/tclient.h"

using namespace tavri;

namespace {

AppTestEnv* const g_env = static_cast<AppTestEnv*>(::testing::AddGlobalTestEnvironment(
    new AppTestEnv("tavri-app-phones", AppTestEnvOptions{/*private_tmp=*/false, /*own_album_root=*/true})));

// The English catalogue, so that the texts the tests read are the ones shown.
class EnglishTexts {
 public:
  EnglishTexts() {
    EXPECT_TRUE(app::load_catalogue(translator_, "en_US"));
    QCoreApplication::installTranslator(&translator_);
  }
  ~EnglishTexts() { QCoreApplication::removeTranslator(&translator_); }

 private:
  QTranslator translator_;
};

// Runs the event loop until `pred` holds or 20 seconds passed.
bool settle(const std::function<bool()>& pred) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 20000) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    if (pred()) return true;
  }
  return pred();
}

// The code of a "tv://IP:PORT,token:CODE" payload.
std::string code_of(const std::string& payload) {
  const size_t at = payload.find(",token:");
  return at == std::string::npos ? std::string() : payload.substr(at + 7);
}

// 1 or 0 from "authr", -1 when no answer came.
int auth(int port, const std::string& code, const std::string& user) {
  TClient c(5000);
  std::string block;
  if (!c.Connect(port)) return -1;
  if (!c.SendHeaders({{"cmd", "auth"}, {"user", user}, {"token", code}, {"ver", "1"}})) return -1;
  if (!c.ReadHeaderBlock(&block)) return -1;
  if (block.rfind("authr:1\r\n", 0) == 0) return 1;
  return block.rfind("authr:0\r\n", 0) == 0 ? 0 : -1;
}

// Uploads `bytes` as user/public/Sent/name from `from`, signed in with `code`.
void upload(int port, const std::string& from, const std::string& code, const std::string& user,
            const std::string& name, const std::string& bytes) {
  QDir().mkpath(QString::fromStdString(g_env->session().data_folder() + "/" + user + "/public/Sent"));
  TClient c;
  ASSERT_TRUE(c.ConnectFrom(from, port));
  ASSERT_TRUE(c.SendHeaders(tclient_push_headers(code, user, "public", "Sent", name, bytes.size())));
  ASSERT_TRUE(c.SendRaw(bytes));
  c.ShutdownWrite();
  ASSERT_TRUE(c.WaitClosed());
}

// The texts of the table's row whose user key is `user`; empty when none.
std::vector<std::string> row_of(QTableWidget* table, const std::string& user) {
  for (int r = 0; r < table->rowCount(); ++r) {
    if (table->item(r, 1) == nullptr || table->item(r, 1)->text().toStdString() != user) continue;
    std::vector<std::string> row;
    for (int c = 0; c < 6; ++c) row.push_back(table->item(r, c) ? table->item(r, c)->text().toStdString() : "");
    return row;
  }
  return {};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(AppPhones, PairTwoPhonesListThemAndForgetOne) {
  EnglishTexts en;
  const int port = g_env->start_session();
  ASSERT_GT(port, 0);
  ASSERT_FALSE(g_env->session().local_ip().empty()) << "this computer needs a network address";
  app::MainWindow window{g_env->session(), app::MainWindow::WithoutStartup{}};
  window.show();
  QApplication::processEvents();
  auto* qr = window.qrButton();
  ASSERT_NE(qr, nullptr);

  // "Pair a phone" twice: two dialogs, each with a fresh code of its own.
  std::vector<std::string> codes;
  for (int i = 0; i < 2; ++i) {
    qr->click();
    QApplication::processEvents();
    app::PairingDialog* dialog = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<app::PairingDialog*>(top);
      if (d != nullptr && d->isVisible()) dialog = d;
    }
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->payload().rfind("tv://" + g_env->session().local_address() + ",token:", 0), 0u)
        << dialog->payload();
    codes.push_back(code_of(dialog->payload()));
    dialog->close();
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  ASSERT_EQ(codes[0].size(), 8u);
  ASSERT_EQ(codes[1].size(), 8u);
  EXPECT_NE(codes[0], codes[1]);
  EXPECT_NE(codes[0], g_env->session().token().get());
  EXPECT_NE(codes[1], g_env->session().token().get());

  // Each phone signs in with its code (binding it to its user, who has no
  // albums yet) and sends a file.
  ASSERT_EQ(auth(port, codes[0], "alice"), 1);
  ASSERT_EQ(auth(port, codes[1], "bob"), 1);
  upload(port, "127.0.0.21", codes[0], "alice", "a.jpg", "alice-bytes");
  upload(port, "127.0.0.22", codes[1], "bob", "b.jpg", "bob-file-bytes");

  auto* settings = window.findChild<app::SettingsPanel*>();
  ASSERT_NE(settings, nullptr);
  auto* phones_button = settings->findChild<QPushButton*>("btn_phones");
  ASSERT_NE(phones_button, nullptr);
  EXPECT_EQ(phones_button->text(), QString::fromUtf8("Phones…"));
  phones_button->click();
  app::PhoneListDialog* phones = settings->findChild<app::PhoneListDialog*>();
  ASSERT_NE(phones, nullptr);
  EXPECT_TRUE(phones->isVisible());
  QTableWidget* table = phones->table();

  // Both phones, with where they were last seen from and what they sent.
  ASSERT_TRUE(settle([&] {
    const std::vector<std::string> a = row_of(table, "alice");
    const std::vector<std::string> b = row_of(table, "bob");
    return !a.empty() && !b.empty() && has(a[3], "127.0.0.21") && has(b[3], "127.0.0.22") && has(a[4], "1 ") &&
           has(b[4], "1 ");
  })) << table->rowCount();
  const std::vector<std::string> a = row_of(table, "alice");
  const std::vector<std::string> b = row_of(table, "bob");
  EXPECT_TRUE(has(a[4], "11")) << a[4];  // 11 bytes
  EXPECT_TRUE(has(b[4], "14")) << b[4];  // 14 bytes
  EXPECT_NE(a[0], b[0]);
  // No code appears in the list.
  for (int r = 0; r < table->rowCount(); ++r) {
    for (int c = 0; c < table->columnCount(); ++c) {
      if (table->item(r, c) == nullptr) continue;
      for (const std::string& code : codes) EXPECT_FALSE(has(table->item(r, c)->text().toStdString(), code));
    }
  }

  // Forget alice's phone: its code is refused at once, bob's still opens.
  QPushButton* forget = nullptr;
  for (int r = 0; r < table->rowCount(); ++r) {
    if (table->item(r, 1) != nullptr && table->item(r, 1)->text() == "alice")
      forget = qobject_cast<QPushButton*>(table->cellWidget(r, 6));
  }
  ASSERT_NE(forget, nullptr);
  forget->click();
  EXPECT_EQ(auth(port, codes[0], "alice"), 0);
  EXPECT_EQ(auth(port, codes[1], "bob"), 1);
  ASSERT_TRUE(settle([&] { return row_of(table, "alice").empty(); }));
  EXPECT_FALSE(row_of(table, "bob").empty());
  phones->close();
}

TEST(AppPhones, TheSharedCodeSaysWhatItOpensAndCanBeTurnedOff) {
  if (!g_env->session().started()) {
    ASSERT_GT(g_env->start_session(), 0);
  }
  EnglishTexts en;
  const int port = g_env->session().port();
  const std::string shared = "5a5a5a5a";
  g_env->session().token().set(shared);
  ASSERT_EQ(auth(port, shared, "carol"), 1);
  app::PhoneListDialog dialog(g_env->session());
  dialog.show();
  ASSERT_TRUE(settle([&] { return has(dialog.sharedText()->text().toStdString(), "carol"); }))
      << dialog.sharedText()->text().toStdString();
  EXPECT_TRUE(has(dialog.sharedText()->text().toStdString(), "can read every private album"));
  EXPECT_TRUE(dialog.sharedSwitch()->isChecked());
  EXPECT_FALSE(row_of(dialog.table(), "carol").empty());

  dialog.sharedSwitch()->click();
  EXPECT_FALSE(dialog.sharedSwitch()->isChecked());
  EXPECT_EQ(auth(port, shared, "carol"), 0);
  EXPECT_FALSE(has(dialog.sharedText()->text().toStdString(), "carol"));
  EXPECT_TRUE(row_of(dialog.table(), "carol").empty());

  dialog.sharedSwitch()->click();
  EXPECT_TRUE(dialog.sharedSwitch()->isChecked());
  EXPECT_EQ(auth(port, shared, "carol"), 1);
}

TEST(AppPhones, ANewPhoneAskingForSomeonesUserKeyWaitsForAllowOrRefuse) {
  if (!g_env->session().started()) {
    ASSERT_GT(g_env->start_session(), 0);
  }
  EnglishTexts en;
  const int port = g_env->session().port();
  host::Session& session = g_env->session();
  const std::string shared = session.token().get();
  // Frida's own phone, paired for her on purpose, and two fresh codes.
  host::Phone own, guest, other;
  ASSERT_EQ(host::add_phone(host::phones_path(), "Frida's phone", shared, &own, "frida"), 0);
  ASSERT_EQ(host::add_phone(host::phones_path(), "guest", shared, &guest), 0);
  ASSERT_EQ(host::add_phone(host::phones_path(), "stranger", shared, &other), 0);
  session.phones().reload();
  ASSERT_EQ(auth(port, own.code, "frida"), 1);

  app::MainWindow window{session, app::MainWindow::WithoutStartup{}};
  window.show();
  app::PhoneQuestionBar* bar = window.phoneQuestion();
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->isVisible());

  struct Case {
    const host::Phone* phone;
    bool allow;
    int after;             // authr once answered
    const char* known_as;  // the phones frida is paired as by then
  } cases[] = {{&guest, true, 1, "Frida's phone"}, {&other, false, 0, "Frida's phone, guest"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone->label);
    EXPECT_EQ(auth(port, c.phone->code, "frida"), 0);
    ASSERT_TRUE(settle([&] { return bar->isVisible() && bar->phone() == c.phone->id; }));
    EXPECT_EQ(bar->question().toStdString(),
              std::string("A new phone signs in as frida, who is already paired as ") + c.known_as + ": is it hers?");
    // It asks without blocking the window.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(auth(port, c.phone->code, "frida"), 0) << "refused until answered";
    (c.allow ? bar->allowButton() : bar->refuseButton())->click();
    EXPECT_EQ(auth(port, c.phone->code, "frida"), c.after);
    ASSERT_TRUE(settle([&] { return !bar->isVisible(); }));
  }
  host::PhoneList list;
  ASSERT_EQ(host::load_phones(host::phones_path(), &list), 0);
  for (const host::Phone& p : list.phones) {
    if (p.id == guest.id) {
      EXPECT_EQ(p.user, "frida");
    }
    if (p.id == other.id) {
      EXPECT_TRUE(p.forgotten);
    }
  }
}
