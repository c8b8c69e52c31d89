// Picture decoders run in the helper tavri-thumbd, never in tavri-server: a
// broken or hostile picture fails its own thumbnail, the helper survives it or
// is replaced, the next picture gets its thumbnail, and the server answers a
// sign-in all along; a burst of huge pictures stays within the helper's
// memory budget. Against a real tavri-server.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/media_fixtures.h"
#include "tests/support/tclient.h"
#include "tests/support/tserver.h"
#include "tests/support/waits.h"

namespace {

// Built with ThreadSanitizer, tavri-thumbd keeps shadow memory for every byte
// it touches, several times that byte count, and the shadow counts in its
// resident size: its peak then says nothing about its budget.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
#else
constexpr bool kThreadSanitized = false;
#endif

// Children of `pid` named `comm`.
std::vector<pid_t> children_named(pid_t pid, const std::string& comm) {
  std::vector<pid_t> out;
  std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task_dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string kids = tserver_read_file(task_dir + "/" + e->d_name + "/children");
    size_t i = 0;
    while (i < kids.size()) {
      size_t j = kids.find(' ', i);
      if (j == std::string::npos) j = kids.size();
      pid_t kid = static_cast<pid_t>(std::atol(kids.substr(i, j - i).c_str()));
      std::string name = tserver_read_file("/proc/" + std::to_string(kid) + "/comm");
      if (kid > 0 && name == comm + "\n") out.push_back(kid);
      i = j + 1;
    }
  }
  ::closedir(d);
  return out;
}

pid_t helper_of(const TServer& s) {
  auto kids = children_named(s.pid(), "tavri-thumbd");
  return kids.size() == 1 ? kids[0] : -1;
}

bool sign_in(const TServer& s) {
  TClient c(10000);
  std::string answer;
  return c.Connect(s.port()) && c.SendHeaders({{"cmd", "auth"}, {"user", "u1"}, {"token", s.token()}}) &&
         c.ReadHeaderBlock(&answer) && answer.rfind("authr:1\r\n", 0) == 0;
}

bool upload(const TServer& s, const std::string& name, const std::string& body) {
  TClient c(30000);
  return c.Connect(s.port()) &&
         c.SendHeaders(tclient_push_headers(s.token(), "u1", "private", "pics", name, body.size())) &&
         c.SendRaw(body) && (c.ShutdownWrite(), c.WaitClosed());
}

// Signs in every 50 ms until `done` holds (at most 60 s). The number of
// sign-ins, or -1 when one was not answered.
int sign_in_until(const TServer& s, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int n = 0;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return n;
    if (!sign_in(s)) return -1;
    ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return n;
}

TEST(ThumbIsolation, BrokenPicturesFailAloneWhileTheServerAnswers) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TServerOptions opt;
  opt.env = {{"TAVRI_THUMB_TIMEOUT_MS", "2000"}};
  TServer s(opt);
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string dir = s.base() + "/tmp";
  const std::string raw_dir = s.data_dir() + "/u1/private/pics";
  std::string whole = read_file(make_jpeg(dir, 1600, 1200, "whole.jpg"));
  ASSERT_GT(whole.size(), 4000u);

  struct Case {
    const char* name;
    std::string body;
    bool helper_replaced;  // the job ended the helper (time limit)
  };
  std::vector<Case> cases = {
      {"cut.jpg", whole.substr(0, 2000), false},
      {"junk.heic",
       std::string("\0\0\0\x18"
                   "ftypheic\0\0\0\0heicmif1",
                   24) +
           std::string(3000, '\x5a'),
       false},
      // Refused from its header, before any decoding: past 250 megapixels.
      {"huge.png", read_file(make_png_bomb(dir, "huge.png")), false},
      {"slow.png", read_file(make_slow_png(dir)), true},
  };
  ASSERT_FALSE(cases[2].body.empty());
  ASSERT_FALSE(cases[3].body.empty());

  ASSERT_TRUE(upload(s, "first.jpg", read_file(make_jpeg(dir, 320, 240, "first.jpg"))));
  ASSERT_TRUE(wait_for([&] { return path_exists(raw_dir + "/thumb/first.jpg.jpg"); })) << s.Stderr();
  pid_t helper = helper_of(s);
  ASSERT_GT(helper, 0) << "no tavri-thumbd beside the server";
  std::string maps = tserver_read_file("/proc/" + std::to_string(s.pid()) + "/maps");
  EXPECT_EQ(maps.find("libvips"), std::string::npos) << "the server process maps libvips";

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string next = "next" + std::to_string(++n) + ".jpg";
    ASSERT_TRUE(upload(s, c.name, c.body));
    ASSERT_TRUE(upload(s, next, read_file(make_jpeg(dir, 320, 240, next))));
    // The bad picture's job is over when the helper it ran in is gone (or,
    // when it did not end the helper, once the next picture is done).
    int signed_in = sign_in_until(s, [&] {
      return path_exists(raw_dir + "/thumb/" + next + ".jpg") && (!c.helper_replaced || ::kill(helper, 0) != 0);
    });
    EXPECT_GT(signed_in, 0) << "a sign-in was not answered";
    EXPECT_TRUE(path_exists(raw_dir + "/thumb/" + next + ".jpg")) << s.Stderr();
    EXPECT_FALSE(path_exists(raw_dir + "/thumb/" + std::string(c.name) + ".jpg"));
    EXPECT_TRUE(s.running());
    if (c.helper_replaced) {
      EXPECT_NE(::kill(helper, 0), 0) << "the helper past the time limit still runs";
      ASSERT_TRUE(wait_for([&] { return helper_of(s) > 0; }));
      helper = helper_of(s);
    } else {
      EXPECT_EQ(helper_of(s), helper) << "the helper was replaced";
    }
  }
  EXPECT_EQ(s.Terminate(), 0);
}

TEST(ThumbIsolation, HelperKilledMidBurstEveryUploadGetsItsThumbnail) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string dir = s.base() + "/tmp/burst";
  make_dirs(dir);
  ASSERT_EQ(run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=size=2016x1512:rate=25", "-frames:v", "40", dir + "/IMG_%02d.jpg"}),
            0);
  std::vector<std::string> names = names_in(dir);
  ASSERT_EQ(names.size(), 40u);
  const std::string thumbs = s.data_dir() + "/u1/private/pics/thumb/";

  // Upload on one connection, as a phone does; kill the helper as soon as
  // the first thumbnail shows that it is at work.
  std::thread phone([&] {
    TClient c(60000);
    ASSERT_TRUE(c.Connect(s.port()));
    for (const auto& name : names) {
      std::string body = read_file(dir + "/" + name);
      ASSERT_TRUE(c.SendHeaders(tclient_push_headers(s.token(), "u1", "private", "pics", name, body.size())));
      ASSERT_TRUE(c.SendRaw(body));
    }
    c.ShutdownWrite();
    c.WaitClosed();
  });
  pid_t victim = -1;
  bool at_work = wait_for([&] {
    for (const auto& name : names) {
      if (path_exists(thumbs + name + ".jpg")) return (victim = helper_of(s)) > 0;
    }
    return false;
  });
  if (at_work) ::kill(victim, SIGKILL);
  phone.join();
  ASSERT_TRUE(at_work) << s.Stderr();
  ASSERT_TRUE(wait_for([&] {
    for (const auto& name : names) {
      if (!path_exists(thumbs + name + ".jpg")) return false;
    }
    return true;
  })) << s.Stderr();
  for (const auto& name : names) {
    int w = 0, h = 0;
    ASSERT_EQ(read_jpeg_size(thumbs + name + ".jpg", &w, &h), 0) << name;
    EXPECT_EQ(w, 90);
    EXPECT_EQ(h, 68);
  }
  EXPECT_TRUE(sign_in(s));
  pid_t now = helper_of(s);
  EXPECT_GT(now, 0);
  EXPECT_NE(now, victim);
  EXPECT_EQ(s.Terminate(), 0);
}

// The helper's own figures from /proc/<pid>/status, in KiB ("VmHWM" ...); -1
// when the line is missing.
long status_kb(pid_t pid, const std::string& key) {
  std::string all = tserver_read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = all.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::atol(all.c_str() + at + key.size() + 2);
}

TEST(ThumbIsolation, ABurstOfHugeHeicsStaysWithinTheHelpersMemoryBudget) {
  if (!have_program("ffmpeg") || !have_program("heif-enc")) GTEST_SKIP() << "ffmpeg or heif-enc is not installed";
  TServer s;
  ASSERT_TRUE(s.start()) << s.Stderr();
  const std::string dir = s.base() + "/tmp/huge";
  make_dirs(dir);
  // 12000 x 12000, some 30 KB each: one is made and sent under 15 names.
  std::string heic = read_file(make_flat_heic(dir, 12000, 12000, "huge.heic"));
  ASSERT_FALSE(heic.empty());
  struct Upload {
    std::string name, body;
    int height;
  };
  std::vector<Upload> burst;
  for (int i = 1; i <= 15; ++i) burst.push_back({"HUGE_" + std::to_string(i) + ".HEIC", heic, 90});
  for (int i = 1; i <= 5; ++i) {
    std::string name = "IMG_" + std::to_string(i) + ".JPG";
    burst.push_back({name, read_file(make_jpeg(dir, 1600, 1200, name)), 68});
  }

  // The budget the helper took, as it says at start.
  const std::string said = "tavri-thumbd: memory budget ";
  ASSERT_TRUE(wait_for([&] { return s.Stderr().find(said) != std::string::npos; }, 30)) << s.Stderr();
  const long budget_mib = std::atol(s.Stderr().c_str() + s.Stderr().find(said) + said.size());
  ASSERT_GT(budget_mib, 0);
  pid_t helper = -1;
  ASSERT_TRUE(wait_for([&] { return (helper = helper_of(s)) > 0; }));

  TClient phone(60000);
  ASSERT_TRUE(phone.Connect(s.port()));
  for (const auto& u : burst) {
    ASSERT_TRUE(phone.SendHeaders(tclient_push_headers(s.token(), "u1", "private", "pics", u.name, u.body.size())));
    ASSERT_TRUE(phone.SendRaw(u.body));
  }
  phone.ShutdownWrite();
  phone.WaitClosed();
  const std::string thumbs = s.data_dir() + "/u1/private/pics/thumb/";
  // Each fits the budget alone, so every thumbnail is made, the pictures one
  // after the other as memory comes free.
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& u : burst) {
          if (!path_exists(thumbs + u.name + ".jpg")) return false;
        }
        return true;
      },
      540))
      << s.Stdout() << s.Stderr();
  for (const auto& u : burst) {
    int w = 0, h = 0;
    EXPECT_EQ(read_jpeg_size(thumbs + u.name + ".jpg", &w, &h), 0) << u.name;
    EXPECT_EQ(w, 90) << u.name;
    EXPECT_EQ(h, u.height) << u.name;
  }
  // The same helper made them all, and its resident peak stayed below the budget.
  ASSERT_EQ(helper_of(s), helper) << "the helper was replaced during the burst";
  long peak_kb = status_kb(helper, "VmHWM");
  ASSERT_GT(peak_kb, 0);
  if (!kThreadSanitized) {
    EXPECT_LT(peak_kb, budget_mib * 1024) << "the helper's peak passed its budget of " << budget_mib << " MiB";
  }
  EXPECT_TRUE(sign_in(s));
  EXPECT_EQ(s.Terminate(), 0);
}

}  // namespace
