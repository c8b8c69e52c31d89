// The history dialog, offscreen, against the session's real catalogue and
// phones.json: backups newest first whoever sent them, each under the label
// of the phone its user signed in with, the user name where no phone has one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QTranslator>
#include <QTreeWidget>

#include <memory>
#include <string>
#include <vector>

#include "app/history_dialog.h"
#include "app/translation.h"
#include "host/catalogue_service.h"
#include "host/phone_book.h"
#include "host/session.h"
#include "store/catalogue.h"
#include "tests/support/app_env.h"
#include "tests/support/tclient.h"

namespace {

const char kToken[] = "4a4a4a4a";

AppTestEnv* const g_env = static_cast<AppTestEnv*>(::testing::AddGlobalTestEnvironment(
    new AppTestEnv("tavri-app-history", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/true})));

// Signs `user` in with `code`, which binds a phone's code to the user.
bool sign_in(int port, const std::string& code, const std::string& user) {
  TClient c(5000);
  std::string block;
  return c.Connect(port) && c.SendHeaders({{"cmd", "auth"}, {"user", user}, {"token", code}, {"ver", "1"}}) &&
         c.ReadHeaderBlock(&block) && block.rfind("authr:1\r\n", 0) == 0;
}

TEST(HistoryDialog, NewestFirstAcrossUsersUnderThePhonesLabels) {
  QTranslator en;
  ASSERT_TRUE(app::load_catalogue(en, "en_US"));
  QCoreApplication::installTranslator(&en);
  host::Session& session = g_env->session();
  const int port = g_env->start_session();
  ASSERT_GT(port, 0);
  session.token().set(kToken);

  host::Phone anna;
  host::Phone tablet;
  ASSERT_EQ(host::add_phone(host::phones_path(), "Anna's phone", kToken, &anna), 0);
  ASSERT_EQ(host::add_phone(host::phones_path(), "Work tablet", kToken, &tablet), 0);
  session.phones().reload();
  ASSERT_TRUE(sign_in(port, anna.code, "anna"));
  ASSERT_TRUE(sign_in(port, tablet.code, "carl"));
  // bob signs in with the shared code: no phone of the list is his.
  ASSERT_TRUE(sign_in(port, kToken, "bob"));

  std::shared_ptr<store::Catalogue> cat = session.catalogue().current();
  ASSERT_TRUE(cat);
  const int64_t t0 = QDateTime(QDate(2024, 5, 1), QTime(9, 0)).toMSecsSinceEpoch();
  const int64_t minute = 60 * 1000;
  cat->add_backup({"anna", t0, t0 + 5 * minute, 5, 5, 0, 0, 5000});
  cat->add_backup({"bob", t0 + 2 * minute, t0 + 90 * minute, 9, 8, 1, 0, 9000});
  cat->add_backup({"anna", t0 + 60 * minute, t0 + 70 * minute, 7, 6, 1, 1, 7000});
  cat->add_backup({"carl", t0 + 30 * minute, t0 + 40 * minute, 4, 4, 0, 0, 4000});
  ASSERT_EQ(cat->flush(), 0);

  app::HistoryDialog dialog(session.catalogue());
  dialog.reload();
  dialog.show();
  auto* list = dialog.findChild<QTreeWidget*>("history_list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->headerItem()->text(0).toStdString(), "User");
  EXPECT_EQ(list->headerItem()->text(1).toStdString(), "Ended");
  struct Row {
    QString label;
    QString user_tip;  // the tooltip: the user name where the label is not it
    int64_t last_ms;
    QString files;
  };
  const std::vector<Row> expected = {
      {"bob", "", t0 + 90 * minute, "9"},
      {"Anna's phone", "anna", t0 + 70 * minute, "7"},
      {"Work tablet", "carl", t0 + 40 * minute, "4"},
      {"Anna's phone", "anna", t0 + 5 * minute, "5"},
  };
  ASSERT_EQ(list->topLevelItemCount(), static_cast<int>(expected.size()));
  const QLocale locale;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    SCOPED_TRACE(i);
    const Row& want = expected[i];
    QTreeWidgetItem* item = list->topLevelItem(i);
    EXPECT_EQ(item->text(0).toStdString(), want.label.toStdString());
    EXPECT_EQ(item->toolTip(0).toStdString(), want.user_tip.toStdString());
    EXPECT_EQ(item->text(1).toStdString(),
              locale.toString(QDateTime::fromMSecsSinceEpoch(want.last_ms), QLocale::ShortFormat).toStdString());
    EXPECT_EQ(item->text(2).toStdString(), want.files.toStdString());
  }

  // A new label shows at the next reload; a forgotten phone still names the
  // backups it sent.
  ASSERT_EQ(host::rename_phone(host::phones_path(), anna.id, "Anna (old)"), 0);
  ASSERT_EQ(host::forget_phone_id(host::phones_path(), tablet.id), 1);
  dialog.reload();
  ASSERT_EQ(list->topLevelItemCount(), 4);
  EXPECT_EQ(list->topLevelItem(1)->text(0).toStdString(), "Anna (old)");
  EXPECT_EQ(list->topLevelItem(2)->text(0).toStdString(), "Work tablet");
  EXPECT_EQ(list->topLevelItem(3)->text(0).toStdString(), "Anna (old)");
  QCoreApplication::removeTranslator(&en);
}

}  // namespace
