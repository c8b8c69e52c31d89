// The whole library brought back from the second copy, against a real
// tavri-server: the album root's disk is lost (a small tmpfs in a private
// mount namespace of this test process, replaced by an empty one) together
// with this computer's catalogue, and `--restore-all` takes the catalogue
// from DEST and brings every file back from a local folder, from
// `rclone serve sftp` and from `rclone serve webdav` (no hashes) on
// 127.0.0.1 behind a user and password, the remotes configured through
// RCLONE_CONFIG_* variables. DEST is laid out as the second copy lays it
// out: the raw files at USER/ACCESS/ALBUM/raw/NAME, the library's marker and
// the catalogue's last good copy under .tavri-copy/. Skipped where no mount
// namespace can be made (not root).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/catalogue.h"
#include "tests/support/digest_text.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/tclient.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/upload_fixtures.h"
#include "tests/support/waits.h"

namespace {

namespace fs = std::filesystem;
using tavri::test::md5_hex;

bool g_namespace = false;

// Before any thread: a mount namespace of this process (and its servers).
class NamespaceEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    g_namespace = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new NamespaceEnv);

// A small tmpfs mounted at `at`; replace() puts a new empty one in its place,
// as a new disk put where the lost one was.
class Disk {
 public:
  explicit Disk(const std::string& at) : at_(at) {
    make_dirs(at);
    mounted_ = ::mount("tavri-restore-disk", at.c_str(), "tmpfs", 0, "size=32m") == 0;
  }
  ~Disk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool replace() {
    if (::umount2(at_.c_str(), MNT_DETACH) != 0) return false;
    mounted_ = ::mount("tavri-restore-disk", at_.c_str(), "tmpfs", 0, "size=32m") == 0;
    return mounted_;
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

std::string obscured(const char* password) {
  QProcess obscure;
  obscure.start("rclone", {"obscure", password});
  obscure.waitForFinished(30000);
  return obscure.readAllStandardOutput().trimmed().toStdString();
}

// `rclone serve KIND FOLDER` on 127.0.0.1 with a user and password, and the
// variables that name it the remote "nas".
class Served {
 public:
  Served(const std::string& kind, const std::string& folder, const std::string& log)
      : kind_(kind), folder_(folder), log_(log), port_(TServer::FreePort()) {}
  ~Served() {
    if (proc_) {
      proc_->kill();
      proc_->waitForFinished(10000);
    }
  }
  bool Start() {
    make_dirs(folder_);
    proc_ = std::make_unique<QProcess>();
    proc_->setStandardOutputFile(QProcess::nullDevice());
    proc_->setStandardErrorFile(QString::fromStdString(log_), QIODevice::Append);
    proc_->start("rclone", {"serve", QString::fromStdString(kind_), QString::fromStdString(folder_), "--addr",
                            QString::fromStdString("127.0.0.1:" + std::to_string(port_)), "--user", "ann", "--pass",
                            "pass-Rs4", "--config", "/dev/null"});
    if (!proc_->waitForStarted(10000)) return false;
    return wait_for(
        [&] {
          TClient c(1000);
          return proc_->state() == QProcess::Running && c.Connect(port_);
        },
        30);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    std::vector<std::pair<std::string, std::string>> out{{"RCLONE_CONFIG_NAS_TYPE", kind_},
                                                         {"RCLONE_CONFIG_NAS_USER", "ann"},
                                                         {"RCLONE_CONFIG_NAS_PASS", obscured("pass-Rs4")}};
    if (kind_ == "sftp") {
      out.emplace_back("RCLONE_CONFIG_NAS_HOST", "127.0.0.1");
      out.emplace_back("RCLONE_CONFIG_NAS_PORT", std::to_string(port_));
    } else {
      out.emplace_back("RCLONE_CONFIG_NAS_URL", "http://127.0.0.1:" + std::to_string(port_));
      out.emplace_back("RCLONE_CONFIG_NAS_VENDOR", "other");
    }
    return out;
  }

 private:
  std::string kind_, folder_, log_;
  int port_;
  std::unique_ptr<QProcess> proc_;
};

// Every regular file below `dir` (relative path -> bytes).
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = read_file(it->path().string());
  }
  return out;
}

// The raw files of a data folder: USER/ACCESS/ALBUM/raw/NAME -> bytes.
std::map<std::string, std::string> raw_files_of(const std::string& data) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, bytes] : tree_of(data)) {
    const fs::path p(rel);
    const std::vector<std::string> parts(p.begin(), p.end());
    if (parts.size() == 5 && parts[3] == "raw") out[rel] = bytes;
  }
  return out;
}

// A phone's backup: 12 files in 2 albums, one real picture each (its
// thumbnail is made), pseudo-random bytes for the rest. Returns once every
// file is stored.
void back_up(TServer& s) {
  TempDir pics("tavri-restore-pics");
  ASSERT_FALSE(pics.path.empty());
  const char* albums[] = {"Trip", "Home"};
  for (int a = 0; a < 2; ++a) {
    TClient c;
    ASSERT_TRUE(c.Connect(s.port()));
    const std::string access = a == 0 ? "public" : "private";
    for (int i = 0; i < 6; ++i) {
      std::string name, body;
      if (i == 0) {
        name = "pic.png";
        body = read_file(make_png(pics.path, 64, 48, "p" + std::to_string(a) + ".png"));
        ASSERT_FALSE(body.empty());
      } else {
        name = "IMG_" + std::to_string(a * 10 + i) + ".jpg";
        body = random_bytes(3000 + 1013 * i, static_cast<uint32_t>(a * 100 + i));
      }
      ASSERT_TRUE(
          c.SendHeaders(tclient_push_headers(i == 0 ? s.token() : "", "ann", access, albums[a], name, body.size())));
      ASSERT_TRUE(c.SendRaw(body));
      ASSERT_TRUE(wait_file(s.data_dir() + "/ann/" + access + "/" + albums[a] + "/raw/" + name,
                            static_cast<long long>(body.size()), 30000));
    }
  }
}

// The library's catalogue file in the application data folder.
std::string catalogue_file(const TServer& s, const std::string& id) {
  return s.app_data() + "/catalogue-" + id + ".sqlite";
}

// DEST as the second copy leaves it: every raw file, the marker, the
// catalogue's copy.
void lay_out_dest(const TServer& s, const std::string& id, const std::string& folder) {
  for (const auto& [rel, bytes] : raw_files_of(s.data_dir())) ASSERT_TRUE(write_file(folder + "/" + rel, bytes));
  make_dirs(folder + "/.tavri-copy");
  ASSERT_TRUE(write_file(folder + "/.tavri-copy/library.json", "{\"library\":\"" + id + "\"}"));
  std::string why;
  std::unique_ptr<tavri::store::Catalogue> cat =
      tavri::store::Catalogue::open(catalogue_file(s, id), s.data_dir(), &why);
  ASSERT_TRUE(cat) << why;
  ASSERT_EQ(cat->write_copy(folder + "/.tavri-copy/catalogue.sqlite"), 0);
}

void remove_catalogues(const TServer& s) {
  for (const std::string& n : names_in(s.app_data())) {
    if (n.rfind("catalogue-", 0) == 0) fs::remove(s.app_data() + "/" + n);
  }
}

// The library's id in the marker of `data`; empty when there is none.
std::string marker_id(const std::string& data) {
  const std::string text = read_file(data + "/.tavri-library");
  const size_t at = text.find("\"library\":\"");
  return at == std::string::npos ? std::string() : text.substr(at + 11, 32);
}

struct DestCase {
  const char* kind;  // "local", "sftp", "webdav"
  bool new_root;     // restored onto another album root than the lost one's
};

}  // namespace

// Onto an empty disk from each DEST with the local catalogue gone: a file
// altered at DEST is left out and named (exit 1), everything else is
// byte-identical with its thumbnails made; once DEST's file is put right,
// the next restore brings it back (exit 0) and the check finds the library
// whole.
TEST(LibraryRestoreE2E, WholeLibraryOntoAnEmptyDiskFromEachDest) {
  if (!g_namespace) GTEST_SKIP() << "no mount namespace here (needs root)";
  const DestCase cases[] = {{"local", false}, {"sftp", true}, {"webdav", false}};
  for (const DestCase& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir d("tavri-restore-all");
    ASSERT_FALSE(d.path.empty());
    const std::string served = d.path + "/served";
    std::unique_ptr<Served> remote;
    std::vector<std::pair<std::string, std::string>> env{
        {"RCLONE_CONFIG", d.path + "/rclone.conf"}, {"RCLONE_RETRIES", "1"}, {"RCLONE_LOW_LEVEL_RETRIES", "1"}};
    ASSERT_TRUE(write_file(d.path + "/rclone.conf", ""));
    std::string dest = served;
    if (std::string(c.kind) != "local") {
      remote = std::make_unique<Served>(c.kind, served, d.path + "/serve.log");
      ASSERT_TRUE(remote->Start()) << read_file(d.path + "/serve.log");
      for (const auto& kv : remote->env()) env.push_back(kv);
      dest = "nas:";
    } else {
      make_dirs(served);
    }
    TServerOptions opt;
    opt.env = env;
    TServer s(opt);
    Disk disk(s.root());
    ASSERT_TRUE(disk.mounted());
    ASSERT_TRUE(s.start()) << s.Stderr();
    back_up(s);
    EXPECT_EQ(s.Terminate(), 0);
    const std::string id = marker_id(s.data_dir());
    ASSERT_EQ(id.size(), 32u) << read_file(s.data_dir() + "/.tavri-library");
    const auto originals = raw_files_of(s.data_dir());
    ASSERT_EQ(originals.size(), 12u);
    lay_out_dest(s, id, served);
    TRunResult set = s.Run({"--copy-to", dest, "--pairing"}, 60000);
    ASSERT_EQ(set.status, 0) << set.err;

    // The disk and this computer's catalogue are lost.
    const std::string altered = "ann/public/Trip/raw/IMG_3.jpg";
    const std::string good = read_file(served + "/" + altered);
    ASSERT_TRUE(write_file(served + "/" + altered, random_bytes(good.size(), 4242)));
    ASSERT_TRUE(disk.replace());
    remove_catalogues(s);
    std::string root = s.root();
    std::unique_ptr<Disk> other;
    std::vector<std::string> args{"--restore-all"};
    if (c.new_root) {
      root = d.path + "/newdisk";
      other = std::make_unique<Disk>(root);
      ASSERT_TRUE(other->mounted());
      args = {"--root", root, "--restore-all"};
    }
    const std::string data = root + "/kelpbox_data";

    TRunResult first = s.Run(args, 180000);
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_NE(first.err.find("ann/public/Trip/IMG_3.jpg: the second copy's file differs from the catalogue's digest"),
              std::string::npos)
        << first.err;
    EXPECT_NE(first.err.find("11 restored, 0 already whole, 1 differing at the second copy"), std::string::npos)
        << first.err;
    EXPECT_FALSE(path_exists(data + "/" + altered)) << "the altered file took its place";
    EXPECT_EQ(marker_id(data), id);
    EXPECT_NE(read_file(s.app_data() + "/cfg.txt").find("\"library\":\"" + id + "\""), std::string::npos);

    ASSERT_TRUE(write_file(served + "/" + altered, good));
    TRunResult second = s.Run({"--restore-all"}, 180000);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("1 restored, 11 already whole, 0 differing"), std::string::npos) << second.err;

    const auto restored = raw_files_of(data);
    EXPECT_EQ(restored.size(), originals.size());
    for (const auto& [rel, bytes] : originals) {
      auto it = restored.find(rel);
      ASSERT_NE(it, restored.end()) << rel << " was not restored";
      EXPECT_EQ(md5_hex(it->second.data(), it->second.size()), md5_hex(bytes.data(), bytes.size())) << rel;
    }
    EXPECT_TRUE(path_exists(data + "/ann/public/Trip/thumb/pic.png.jpg"));
    EXPECT_TRUE(path_exists(data + "/ann/private/Home/thumb/pic.png.jpg"));
    for (const std::string& n : names_in(root)) EXPECT_NE(n.rfind(".tavri-restore-", 0), 0u) << n << " was left";
    TRunResult check = s.Run({"--check"}, 120000);
    EXPECT_EQ(check.status, 0) << check.err << check.out;
  }
}

// Without a second copy: exit 2, and no catalogue is made.
TEST(LibraryRestoreE2E, WithoutASecondCopyNothingIsMade) {
  TServer s;
  TRunResult r = s.Run({"--restore-all"}, 60000);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("no second copy is set"), std::string::npos) << r.err;
  for (const std::string& n : names_in(s.app_data())) EXPECT_NE(n.rfind("catalogue-", 0), 0u) << n;
}
