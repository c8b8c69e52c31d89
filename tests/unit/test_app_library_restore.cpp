// The window's offer to restore the whole library from the second copy,
// offscreen, with a real Session: shown only while a second copy is set and
// the album root's library folder is missing or empty; chosen, it brings the
// library DEST holds (its marker, its catalogue's copy and its raw files, as
// the second copy lays them out) back into the album folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTranslator>

#include <memory>
#include <string>

#include "app/activity_bar.h"
#include "app/library_restore_offer.h"
#include "app/mainwindow.h"
#include "app/translation.h"
#include "host/library_restore.h"
#include "host/session.h"
#include "store/catalogue.h"
#include "tests/support/app_env.h"
#include "tests/support/digest_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/upload_fixtures.h"

namespace {

class Env : public AppTestEnv {
 public:
  Env() : AppTestEnv("tavri-app-library-restore", AppTestEnvOptions{/*private_tmp=*/true, /*own_album_root=*/true}) {}
  void SetUp() override {
    AppTestEnv::SetUp();
    en_ = new QTranslator();
    ASSERT_TRUE(app::load_catalogue(*en_, "en_US"));
    QCoreApplication::installTranslator(en_);
  }
  void TearDown() override {
    QCoreApplication::removeTranslator(en_);
    delete en_;
    AppTestEnv::TearDown();
  }

 private:
  QTranslator* en_ = nullptr;
};
Env* const g_env = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

const char kLibrary[] = "0123456789abcdef0123456789abcdef";

// DEST with one stored file of the library kLibrary, whose catalogue knows it
// in the data folder `data`.
void lay_out_dest(const std::string& dest, const std::string& data, const std::string& bytes) {
  ASSERT_TRUE(write_file(dest + "/alice/private/Trip/raw/a.jpg", bytes));
  ASSERT_TRUE(write_file(dest + "/.tavri-copy/library.json", std::string("{\"library\":\"") + kLibrary + "\"}"));
  std::string why;
  std::unique_ptr<store::Catalogue> cat = store::Catalogue::open(g_env->base() + "/dest-catalogue.sqlite", data, &why);
  ASSERT_TRUE(cat) << why;
  ASSERT_EQ(cat->set_library_id(kLibrary), 0);
  const store::FileFacts facts{static_cast<int64_t>(bytes.size()), 1700000000LL * 1000000000LL, 1};
  cat->record_digest({"alice", "private", "Trip", "a.jpg"}, facts, test::md5_hex(bytes.data(), bytes.size()),
                     store::kUnknownDuration, 1);
  ASSERT_EQ(cat->flush(), 0);
  ASSERT_EQ(cat->write_copy(dest + "/.tavri-copy/catalogue.sqlite"), 0);
}

}  // namespace

TEST(LibraryRestoreOffer, OfferedWhileTheFolderIsMissingOrEmptyAndACopyIsSetThenRestores) {
  host::Session& session = g_env->session();
  const std::string data = session.data_folder();
  const std::string dest = g_env->base() + "/dest";
  const std::string bytes = random_bytes(40000, 11);
  lay_out_dest(dest, data, bytes);

  app::MainWindow window{session, app::MainWindow::WithoutStartup{}};
  window.show();
  app::LibraryRestoreOffer* offer = window.libraryRestore();
  ASSERT_NE(offer, nullptr);
  QPushButton* button = window.findChild<QPushButton*>("restoreLibrary");
  ASSERT_EQ(button, offer->button());
  EXPECT_EQ(button->text().toStdString(), "Restore the library from the second copy");

  // An empty library folder without a second copy: nothing to restore from.
  ASSERT_TRUE(host::library_folder_empty(session.root()));
  offer->update();
  EXPECT_FALSE(button->isVisible());

  // A second copy set: offered for the empty folder and for a missing one.
  ASSERT_EQ(session.config().set_copy(dest, ""), 0);
  offer->update();
  EXPECT_TRUE(button->isVisible());
  remove_tree(data);
  offer->update();
  EXPECT_TRUE(button->isVisible());

  // A folder holding stored files: not offered.
  make_dirs(data + "/bob/public/Zoo/raw");
  offer->update();
  EXPECT_FALSE(button->isVisible());
  remove_tree(data + "/bob");
  offer->update();
  ASSERT_TRUE(button->isVisible());

  // Chosen: the library DEST holds comes back.
  bool ended = false;
  bool all = false;
  QObject::connect(offer->restore(), &host::LibraryRestore::finished, offer,
                   [&](bool ok, const QString&, const QStringList&) {
                     ended = true;
                     all = ok;
                   });
  button->click();
  EXPECT_FALSE(button->isEnabled());
  ASSERT_TRUE(wait_until([&] { return ended; }, 60000));
  EXPECT_TRUE(all) << window.activityBar()->latestOpenProblem().toStdString();
  const std::string restored = read_file(data + "/alice/private/Trip/raw/a.jpg");
  EXPECT_EQ(test::md5_hex(restored.data(), restored.size()), test::md5_hex(bytes.data(), bytes.size()));
  EXPECT_NE(read_file(data + "/.tavri-library").find(kLibrary), std::string::npos);
  EXPECT_EQ(session.config().library_id(), kLibrary);
  EXPECT_FALSE(button->isVisible()) << "offered again for a library that is back";
}
