// The desktop program as a user starts it, under Xvfb with openbox: a start
// inside a network namespace without a route (window, no-network text, the
// code appears by itself once an address exists and follows a changed
// address, Quit ends with status 0), and a second start that raises the
// first window (the first works in its data folder meanwhile). Skipped where Xvfb, openbox, xdotool, ImageMagick,
// zbarimg, tesseract or network namespaces are missing. Also the window
// resized by the window manager: its texts at both sizes, its size remembered.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/phone_book.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tserver.h"
#include "tests/support/x_session.h"

namespace {

const std::string kTitle = "^Tavri Assistant$";

std::string app_bin() {
#ifdef TAVRI_ASSISTANT_BIN
  return TAVRI_ASSISTANT_BIN;
#else
  return std::string();
#endif
}

bool can_unshare_net() {
  int st = 0;
  x_run({"unshare", "-n", "true"}, {}, 10000, &st);
  return st == 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class AppX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (app_bin().empty()) GTEST_SKIP() << "tavri-assistant was not built";
    if (!x_have_programs({"Xvfb", "openbox", "xdotool", "import", "convert", "zbarimg", "tesseract"}))
      GTEST_SKIP() << "Xvfb, openbox, xdotool, ImageMagick, zbarimg or tesseract is missing";
    dir_ = std::make_unique<TempDir>("tavri-app-x11");
    base_ = dir_->path;
    for (const char* sub : {"/home", "/data", "/config", "/run", "/tmp"}) ::mkdir((base_ + sub).c_str(), 0700);
    ASSERT_TRUE(x_.start(base_, /*window_manager=*/true, /*tray=*/false)) << x_.error();
  }

  XEnv AppEnv() const {
    XEnv env = x_.env();
    env.insert(env.end(), {{"HOME", base_ + "/home"},
                           {"XDG_DATA_HOME", base_ + "/data"},
                           {"XDG_CONFIG_HOME", base_ + "/config"},
                           {"XDG_RUNTIME_DIR", base_ + "/run"},
                           {"TMPDIR", base_ + "/tmp"},
                           {"LANG", "en_US.UTF-8"},
                           {"LC_ALL", "en_US.UTF-8"},
                           {"QT_QPA_PLATFORM", "xcb"},
                           // No GL for widgets: Mesa leaves an allocation
                           // behind when unloaded at exit (LeakSanitizer).
                           {"QT_XCB_GL_INTEGRATION", "none"},
                           // The window's and the host's own debug lines too, so that a
                           // failure's log tells how far the start came.
                           {"QT_LOGGING_RULES", "default.debug=true;tavri.*.debug=true"}});
    return env;
  }

  // The program in a fresh network namespace with only loopback up, so that
  // it has no route (and port 21575 is its own).
  pid_t SpawnInNamespace(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> argv = {"unshare", "-n", "--", "sh", "-c", "ip link set lo up; exec \"$0\" \"$@\"",
                                     app_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return x_spawn(argv, AppEnv(), log);
  }

  // Window ids whose title matches, visible ones only when asked.
  std::vector<std::string> Windows(const std::string& name, bool visible) const {
    std::vector<std::string> args = {"xdotool", "search"};
    if (visible) args.push_back("--onlyvisible");
    args.insert(args.end(), {"--name", name});
    std::stringstream out(x_run(args, x_.env(), 10000));
    std::vector<std::string> ids;
    for (std::string id; out >> id;) ids.push_back(id);
    return ids;
  }
  // A first start on a machine loaded by the rest of the suite has been seen
  // to take over 30 s before its window is mapped; the wait ends as soon as
  // it is.
  std::string WaitWindow(const std::string& name, bool visible, int seconds = 90) const {
    for (int i = 0; i < seconds * 10; ++i) {
      const std::vector<std::string> ids = Windows(name, visible);
      if (!ids.empty()) return ids.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::string();
  }

  // The text tesseract reads in window `id` (grey, enlarged three times and
  // made black and white first: coloured panels otherwise hide their text).
  // `psm` is tesseract's page segmentation mode ("11": sparse text, for a
  // window of short texts far apart).
  std::string ReadText(const std::string& id, const std::string& psm = "3") const {
    const std::string shot = base_ + "/shot.png", big = base_ + "/shot-big.png";
    if (!x_.Screenshot(id, shot)) return std::string();
    x_run({"convert", shot, "-colorspace", "Gray", "-resize", "300%", "-threshold", "60%", big}, {}, 20000);
    return x_run({"tesseract", big, "-", "-l", "eng", "--psm", psm}, {}, 30000);
  }
  // ReadText of window `id` (lower-cased) once it holds every one of `words`,
  // read again every half second for up to `seconds` (a window just mapped on
  // a busy machine may not have painted its text yet); the last text read
  // when the words never appear.
  std::string WaitText(const std::string& id, const std::vector<std::string>& words, int seconds = 20,
                       const std::string& psm = "3") const {
    std::string text;
    for (int i = 0; i < seconds * 2; ++i) {
      text = lower(ReadText(id, psm));
      bool all = true;
      for (const std::string& w : words) all = all && text.find(w) != std::string::npos;
      if (all) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return text;
  }
  // The QR payload zbarimg finds in window `id`, or empty.
  std::string ReadCode(const std::string& id) const {
    const std::string shot = base_ + "/code.png";
    if (!x_.Screenshot(id, shot)) return std::string();
    std::string out = x_run({"zbarimg", "--quiet", "--raw", shot}, {}, 20000);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string WaitCode(const std::string& id, const std::string& want, int seconds = 30) const {
    std::string got;
    for (int i = 0; i < seconds * 2; ++i) {
      got = ReadCode(id);
      if (got == want) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return got;
  }

  // Alt+F4 through the window manager: a real close request.
  void CloseWindow(const std::string& id) const {
    x_run({"xdotool", "windowactivate", "--sync", id}, x_.env(), 10000);
    x_run({"xdotool", "key", "--clearmodifiers", "alt+F4"}, x_.env(), 10000);
  }

  // Closes window `id` until it is gone (a key press can reach a window
  // before the window manager has activated it on a loaded machine).
  bool CloseUntilGone(const std::string& id, const std::string& name) const {
    for (int i = 0; i < 10; ++i) {
      CloseWindow(id);
      for (int j = 0; j < 30; ++j) {
        const std::vector<std::string> ids = Windows(name, true);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    return false;
  }
  // Closes the main window until the program ends; its exit status.
  int CloseUntilExit(pid_t pid, const std::string& id) const {
    for (int i = 0; i < 10; ++i) {
      CloseWindow(id);
      const int status = x_wait(pid, 3000);
      if (status != -1) return status;
    }
    return -1;
  }

  int Net(pid_t pid, const std::string& script) const {
    int st = 0;
    x_run({"nsenter", "-t", std::to_string(pid), "-n", "sh", "-c", script}, {}, 20000, &st);
    return st;
  }

  std::unique_ptr<TempDir> dir_;
  std::string base_;
  XSession x_;
};

}  // namespace

TEST_F(AppX11, WithoutANetworkTheWindowOpensSaysSoAndShowsTheCodeOnceThereIsOne) {
  if (!can_unshare_net() || !x_have_programs({"ip", "nsenter"})) GTEST_SKIP() << "no network namespaces here";
  const std::string log = base_ + "/app.log";
  const pid_t pid = SpawnInNamespace({}, log);
  ASSERT_GT(pid, 0);
  const std::string win = WaitWindow(kTitle, true);
  ASSERT_FALSE(win.empty()) << tserver_read_file(log);
  const std::string text = WaitText(win, {"no network", "wi-fi"});
  EXPECT_NE(text.find("no network"), std::string::npos) << text;
  EXPECT_NE(text.find("wi-fi"), std::string::npos) << text;

  // The QR button (the first tab, top left of the window).
  x_run({"xdotool", "mousemove", "--window", win, "50", "22", "click", "1"}, x_.env(), 10000);
  const std::string qr = WaitWindow("^QR$", true, 15);
  ASSERT_FALSE(qr.empty()) << tserver_read_file(log);
  EXPECT_EQ(ReadCode(qr), "");
  EXPECT_NE(WaitText(qr, {"no network"}).find("no network"), std::string::npos);

  // An address and a route appear: the open dialog shows the code by itself.
  ASSERT_EQ(Net(pid,
                "ip tuntap add dev tv0 mode tun && ip link set tv0 up && ip addr add 192.0.2.7/24 dev tv0 && "
                "ip route add default via 192.0.2.1 dev tv0"),
            0);
  // The dialog shows the code the window drew for this new phone, not the
  // shared one of token.txt.
  std::string token;
  for (int i = 0; i < 100 && token.empty(); ++i) {
    tavri::host::PhoneList phones;
    if (tavri::host::load_phones(base_ + "/data/tavri-assistant/phones.json", &phones) == 0 &&
        phones.phones.size() == 1)
      token = phones.phones[0].code;
    if (token.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(token.size(), 8u) << tserver_read_file(log);
  EXPECT_NE(token, tserver_read_file(base_ + "/data/tavri-assistant/token.txt"));
  EXPECT_EQ(WaitCode(qr, "tv://192.0.2.7:21575,token:" + token), "tv://192.0.2.7:21575,token:" + token)
      << tserver_read_file(log);

  // The address changes while the dialog is open: the code follows it.
  ASSERT_EQ(Net(pid,
                "ip addr flush dev tv0 && ip addr add 198.51.100.9/24 dev tv0 && "
                "ip route replace default via 198.51.100.1 dev tv0"),
            0);
  EXPECT_EQ(WaitCode(qr, "tv://198.51.100.9:21575,token:" + token), "tv://198.51.100.9:21575,token:" + token);

  EXPECT_TRUE(CloseUntilGone(qr, "^QR$"));
  EXPECT_EQ(CloseUntilExit(pid, win), 0) << tserver_read_file(log);
  if (x_wait(pid, 0) == -1) x_stop(pid);
}

TEST_F(AppX11, ASecondStartRaisesTheFirstWindowAndExitsZero) {
  const bool ns = can_unshare_net() && x_have_programs({"ip"});
  if (!ns) GTEST_SKIP() << "no network namespace for a private port 21575";
  const std::string log = base_ + "/first.log";
  const pid_t first = SpawnInNamespace({"--minimized"}, log);
  ASSERT_GT(first, 0);
  ASSERT_FALSE(WaitWindow(kTitle, false).empty()) << tserver_read_file(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(Windows(kTitle, true).empty()) << "--minimized without a tray starts minimised";
  // It works in its own data folder, not in the folder it was started in.
  char cwd[4096] = {};
  ssize_t n = ::readlink(("/proc/" + std::to_string(first) + "/cwd").c_str(), cwd, sizeof cwd - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(cwd, static_cast<size_t>(n)), base_ + "/data/tavri-assistant");

  const std::string log2 = base_ + "/second.log";
  const pid_t second = SpawnInNamespace({}, log2);
  ASSERT_GT(second, 0);
  EXPECT_EQ(x_wait(second, 30000), 0) << tserver_read_file(log2);
  EXPECT_EQ(tserver_read_file(log2).find("did not answer"), std::string::npos) << tserver_read_file(log2);
  const std::string win = WaitWindow(kTitle, true, 15);
  ASSERT_FALSE(win.empty()) << tserver_read_file(log);
  EXPECT_EQ(Windows(kTitle, false).size(), 1u) << "one window, the first program's";
  EXPECT_EQ(x_wait(first, 0), -1) << "the first program still runs";

  EXPECT_EQ(CloseUntilExit(first, win), 0) << tserver_read_file(log);
  if (x_wait(first, 0) == -1) x_stop(first);
}

// The window as a person resizes it: a first start at 700 x 340, grown by the
// window manager to 1280 x 800 with every text still read whole, closed and
// started again at that size, and back at 700 x 340 with the same texts.
TEST_F(AppX11, TheWindowGrowsKeepsItsTextsAndComesBackAtItsSize) {
  if (!can_unshare_net() || !x_have_programs({"ip", "nsenter"})) GTEST_SKIP() << "no network namespaces here";
  const std::string root = base_ + "/albums";
  ::mkdir(root.c_str(), 0700);
  for (const char* sub : {"/kelpbox_data", "/kelpbox_data/alice", "/kelpbox_data/alice/private",
                          "/kelpbox_data/alice/private/Holiday", "/kelpbox_data/alice/private/Holiday/raw"})
    ::mkdir((root + sub).c_str(), 0700);
  ::mkdir((base_ + "/data/tavri-assistant").c_str(), 0700);
  std::ofstream(base_ + "/data/tavri-assistant/cfg.txt") << "{\"root\":\"" << root << "\"}";
  auto size_of = [&](const std::string& id) {
    std::stringstream out(x_run({"xdotool", "getwindowgeometry", "--shell", id}, x_.env(), 10000));
    int w = 0, h = 0;
    for (std::string line; std::getline(out, line);) {
      if (line.rfind("WIDTH=", 0) == 0) w = std::atoi(line.c_str() + 6);
      if (line.rfind("HEIGHT=", 0) == 0) h = std::atoi(line.c_str() + 7);
    }
    return std::make_pair(w, h);
  };
  auto wait_size = [&](const std::string& id, int w, int h) {
    for (int i = 0; i < 100 && size_of(id) != std::make_pair(w, h); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return size_of(id);
  };
  auto start = [&](const std::string& log, pid_t* pid) {
    *pid = SpawnInNamespace({}, log);
    if (*pid <= 0) return std::string();
    const std::string win = WaitWindow(kTitle, true);
    if (win.empty()) return win;
    Net(*pid,
        "ip tuntap add dev tv0 mode tun && ip link set tv0 up && ip addr add 192.0.2.7/24 dev tv0 && "
        "ip route add default via 192.0.2.1 dev tv0");
    return win;
  };
  const std::vector<std::string> words = {"alice", "photos", "option"};
  auto all_read = [&](const std::string& text) {
    for (const std::string& w : words)
      if (text.find(w) == std::string::npos) return false;
    return true;
  };

  pid_t pid = -1;
  const std::string log = base_ + "/first.log";
  std::string win = start(log, &pid);
  ASSERT_FALSE(win.empty()) << tserver_read_file(log);
  EXPECT_EQ(size_of(win), std::make_pair(700, 340)) << "a first start";
  EXPECT_TRUE(all_read(WaitText(win, words, 20, "11"))) << ReadText(win, "11");
  x_run({"xdotool", "windowsize", win, "1280", "800"}, x_.env(), 10000);
  EXPECT_EQ(wait_size(win, 1280, 800), std::make_pair(1280, 800));
  EXPECT_TRUE(all_read(WaitText(win, words, 20, "11"))) << ReadText(win, "11");
  EXPECT_EQ(CloseUntilExit(pid, win), 0) << tserver_read_file(log);
  if (x_wait(pid, 0) == -1) x_stop(pid);

  const std::string log2 = base_ + "/second.log";
  win = start(log2, &pid);
  ASSERT_FALSE(win.empty()) << tserver_read_file(log2);
  EXPECT_EQ(wait_size(win, 1280, 800), std::make_pair(1280, 800)) << "the size it was left at";
  x_run({"xdotool", "windowsize", win, "700", "340"}, x_.env(), 10000);
  EXPECT_EQ(wait_size(win, 700, 340), std::make_pair(700, 340));
  EXPECT_TRUE(all_read(WaitText(win, words, 20, "11"))) << ReadText(win, "11");
  // Smaller than its first size it does not go.
  x_run({"xdotool", "windowsize", win, "500", "200"}, x_.env(), 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto least = size_of(win);
  EXPECT_GE(least.first, 700);
  EXPECT_GE(least.second, 340);
  EXPECT_EQ(CloseUntilExit(pid, win), 0) << tserver_read_file(log2);
  if (x_wait(pid, 0) == -1) x_stop(pid);
}
