// Playing times read by the thumbnail helper: video_duration_s over the
// containers phones record, files that name another file (playlists,
// concatenation lists), files that are no media, the probe requests on the
// helper's socket, and probes beside busy thumbnail jobs and a helper that
// dies.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/owners.h"
#include "media/media_tools.h"
#include "media/thumbd_client.h"
#include "media/thumbd_wire.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/open_watch.h"
#include "tests/support/waits.h"

using namespace tavri;

extern char** environ;

namespace {

// The playing time Debian's ffprobe reads from `path` by its name, in whole
// seconds by the same rounding rule; -1 when it reads none.
int ffprobe_seconds(const std::string& path) {
  std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "re");
  if (p == nullptr) return -1;
  char line[64] = {0};
  bool got = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  char* end = nullptr;
  double s = got ? std::strtod(line, &end) : 0;
  if (!got || end == line) return -1;
  long long us = std::llround(s * 1000000);
  return static_cast<int>((us + 5000) / 1000000);
}

// The processor time process `pid` has used so far, in clock ticks; -1 when
// it cannot be read.
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After "pid (comm)": state and ten more fields, then utime and stime.
  std::istringstream fields(stat.substr(close + 1));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long user = -1, system = -1;
  fields >> user >> system;
  return user < 0 || system < 0 ? -1 : user + system;
}

// An HLS playlist whose one entry is `entry`.
std::string playlist_naming(const std::string& entry) {
  return "#EXTM3U\n#EXT-X-TARGETDURATION:8\n#EXTINF:7.2,\n" + entry + "\n#EXT-X-ENDLIST\n";
}

class MediaProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_FALSE(tmp.path.empty());
    ASSERT_NE(media::find_helper_program(), "") << "tavri-thumbd is not built beside the tests";
    album = tmp.path + "/album";
    outside = tmp.path + "/outside";
    make_dirs(album);
    make_dirs(outside);
  }

  // A real MPEG-TS clip of about 7 seconds to be served by the outside
  // FIFO, so a reader that reaches it gets a playable video.
  std::string outside_video() {
    std::string ts = make_mp4(tmp.path, 7.2, "served.ts");
    return ts.empty() ? std::string() : read_file(ts);
  }

  TempDir tmp;
  std::string album, outside;
  media::MediaTools tools;
};

TEST_F(MediaProbe, ThePhonesContainersAndTheMeasuredSoundFilesKeepTheirTimes) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> make;
    int want;
  };
  std::vector<Case> cases = {
      {"mp4", [](const std::string& d) { return make_mp4(d, 7.2, "clip.mp4"); }, 7},
      {"mov", [](const std::string& d) { return make_mp4(d, 2.996, "IMG_0001.MOV"); }, 3},
      {"3gp", [](const std::string& d) { return make_mp4(d, 4.0, "clip.3gp"); }, 4},
      {"matroska", [](const std::string& d) { return make_mp4(d, 7.2, "clip.mkv"); }, 7},
      {"avi", [](const std::string& d) { return make_mp4(d, 5.5, "clip.avi"); }, 5},
      {"mpeg-ts", [](const std::string& d) { return make_mp4(d, 7.2, "clip.ts"); }, 7},
      {"flv", [](const std::string& d) { return make_mp4(d, 6.0, "clip.flv"); }, 6},
      {"m4a", [](const std::string& d) { return make_audio(d, 4.0, "voice.m4a"); }, 4},
      {"mp3", [](const std::string& d) { return make_audio(d, 9.0, "song.mp3"); }, 9},
      {"webm",
       [](const std::string& d) {
         std::string path = d + "/clip.webm";
         int r = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc2=size=160x120:rate=25:duration=3", "-c:v", "libvpx-vp9", "-deadline", "realtime",
                              path});
         return r == 0 ? path : std::string();
       },
       3},
  };
  const bool ffprobe = have_program("ffprobe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.make(album);
    ASSERT_FALSE(path.empty());
    unsigned long probes = tools.probe_count();
    EXPECT_EQ(tools.video_duration_s(path.c_str()), c.want);
    EXPECT_EQ(tools.probe_count(), probes + 1);
    // The same time libavformat reads when it opens the file by its name.
    if (ffprobe) {
      EXPECT_EQ(ffprobe_seconds(path), c.want);
    }
  }
}

// Makes `dir` the working folder for the life of the object.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& dir) {
    char here[4096];
    if (::getcwd(here, sizeof here) != nullptr) old_ = here;
    ok_ = !old_.empty() && ::chdir(dir.c_str()) == 0;
  }
  ~WorkingFolder() {
    if (ok_ && ::chdir(old_.c_str()) != 0) std::perror("chdir back");
  }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

TEST_F(MediaProbe, FilesThatNameAnotherFileGetNoTimeAndThatFileIsNeverOpened) {
  std::string video = outside_video();
  ASSERT_FALSE(video.empty());
  OpenWatch secret(outside + "/secret.ts", video);
  ASSERT_TRUE(secret.ready());
  // A relative name in a list is found from the helper's working folder,
  // which it takes from this process when it starts: here, the outside
  // folder. A helper that runs already started elsewhere; it goes first.
  WorkingFolder cwd(outside);
  ASSERT_TRUE(cwd.ok());
  if (tools.helper_pid() > 0) ::kill(tools.helper_pid(), SIGKILL);
  const std::string url = "file://" + secret.path();
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"leak.mp4", playlist_naming(url)},
      {"leak.m3u8", playlist_naming(url)},
      {"leak.jpg", playlist_naming(url)},
      {"plain-path.mov", playlist_naming(secret.path())},
      {"relative.mp4", playlist_naming("../outside/secret.ts")},
      {"list.mp4", "ffconcat version 1.0\nfile '" + secret.path() + "'\n"},
      {"list.mkv", "ffconcat version 1.0\nfile '" + url + "'\n"},
      {"relative-list.mp4", "ffconcat version 1.0\nfile 'secret.ts'\n"},
      {"relative-list.MOV", "ffconcat version 1.0\nfile secret.ts\nduration 7.2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = make_file(album, c.name, c.content);
    ASSERT_FALSE(path.empty());
    testing::internal::CaptureStdout();
    int got = tools.video_duration_s(path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(secret.opened()) << "the outside file was opened";
    // The log says why this file has no time.
    EXPECT_NE(out.find("no playing time for " + path + ": "), std::string::npos) << out;
  }
}

TEST_F(MediaProbe, TheWatchSeesAPlainReaderFollowThePlaylist) {
  // The check above could fail: libavformat opening the playlist by its name,
  // as the server once did, reaches the outside file and reads its time.
  if (!have_program("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  std::string video = outside_video();
  ASSERT_FALSE(video.empty());
  OpenWatch secret(outside + "/secret.ts", video);
  ASSERT_TRUE(secret.ready());
  std::string path = make_file(album, "leak.mp4", playlist_naming("file://" + secret.path()));
  ASSERT_FALSE(secret.opened());
  EXPECT_GT(ffprobe_seconds(path), 0);
  EXPECT_TRUE(secret.opened());
}

TEST_F(MediaProbe, PicturesTextsLinksAndSpecialFilesGetNoTime) {
  std::string clip = make_mp4(tmp.path, 3.0, "real.mp4");
  ASSERT_FALSE(clip.empty());
  ASSERT_EQ(tools.video_duration_s(clip.c_str()), 3);
  struct Case {
    const char* what;
    std::function<std::string()> make;
    bool counted;  // opened as a file and handed to the helper
  };
  const std::vector<Case> cases = {
      {"jpeg", [&] { return make_jpeg(album, 320, 240, "photo.mp4"); }, true},
      {"png", [&] { return make_png(album, 64, 64, "picture.png"); }, true},
      {"text", [&] { return make_file(album, "notes.mov", "#EXTM3U is not the first line here\n"); }, true},
      {"random bytes", [&] { return make_file(album, "noise.mkv", std::string(70000, '\x5a')); }, true},
      {"link to a real clip",
       [&] {
         std::string p = album + "/linked.mp4";
         return ::symlink(clip.c_str(), p.c_str()) == 0 ? p : std::string();
       },
       false},
      {"fifo",
       [&] {
         std::string p = album + "/pipe.mp4";
         return ::mkfifo(p.c_str(), 0600) == 0 ? p : std::string();
       },
       false},
      {"folder",
       [&] {
         std::string p = album + "/folder.mp4";
         return ::mkdir(p.c_str(), 0700) == 0 ? p : std::string();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.make();
    ASSERT_FALSE(path.empty());
    unsigned long probes = tools.probe_count();
    testing::internal::CaptureStdout();
    int got = tools.video_duration_s(path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(tools.probe_count(), probes + (c.counted ? 1 : 0));
    EXPECT_NE(out.find("error open " + path + "!\n"), std::string::npos) << out;
  }
}

TEST_F(MediaProbe, ThePathAndTheReasonAreEscapedInTheLog) {
  // A name carrying a terminal escape and a right-to-left override.
  const std::string name = "leak\x1b[2J\xe2\x80\xae.mp4";
  std::string path = make_file(album, name, playlist_naming("file:///etc/passwd"));
  ASSERT_FALSE(path.empty());
  testing::internal::CaptureStdout();
  EXPECT_EQ(tools.video_duration_s(path.c_str()), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << "the name's escape reached the log raw";
  EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << "the override reached the log raw";
  EXPECT_NE(out.find("leak\\x1b[2J\\u{202e}.mp4"), std::string::npos) << out;
}

// The helper's own answer to a probe, asked on its socket directly.
class ProbeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_FALSE(tmp.path.empty());
    ASSERT_NE(media::find_helper_program(), "") << "tavri-thumbd is not built beside the tests";
  }
  void TearDown() override {
    ctl_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts tavri-thumbd with `args` and waits for its ready message.
  void start(const std::vector<std::string>& args) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    base::UniqueFd theirs(sv[1]);
    ctl_.reset(sv[0]);
    std::vector<std::string> copy = {media::find_helper_program()};
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, theirs.get(), 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int err = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(err, 0);
    uint32_t ready = 0;
    ASSERT_EQ(::recv(ctl_.get(), &ready, sizeof ready, 0), static_cast<ssize_t>(sizeof ready));
    ASSERT_EQ(ready, media::kHelperMagic);
  }

  // Sends one request of `kind` with `fds` and then a fresh job socket,
  // whose other end is returned (invalid when sending failed).
  base::UniqueFd send(uint32_t magic, int32_t kind, int32_t width, const std::vector<int>& fds,
                      bool with_job_socket = true) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return base::UniqueFd();
    base::UniqueFd mine(sv[0]), theirs(sv[1]);
    std::vector<int> all = fds;
    if (with_job_socket) all.push_back(theirs.get());
    media::HelperRequest req{magic, width, kind};
    struct iovec iov = {&req, sizeof req};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (all.empty() ? 1 : all.size())), 0);
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!all.empty()) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * all.size());
      std::memcpy(CMSG_DATA(c), all.data(), sizeof(int) * all.size());
    }
    if (::sendmsg(ctl_.get(), &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) return base::UniqueFd();
    return mine;
  }

  // The answer on a job socket; status -1 when none came within a minute
  // (a bound against hanging, not a measured time).
  static media::HelperReply answer(int job) {
    media::HelperReply r{};
    r.status = -1;
    struct pollfd p = {job, POLLIN, 0};
    if (::poll(&p, 1, 60000) == 1 && ::recv(job, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r.status = -1;
    return r;
  }
  static bool answered_yet(int job) {
    struct pollfd p = {job, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  base::UniqueFd open_read(const std::string& path) {
    return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  TempDir tmp;
  base::UniqueFd ctl_;
  pid_t pid_ = -1;
};

TEST_F(ProbeWire, AnswersTheDurationReadFromTheDescriptorAlone) {
  start({"--jobs", "1"});
  std::string clip = make_mp4(tmp.path, 7.2, "clip.mp4");
  ASSERT_FALSE(clip.empty());
  base::UniqueFd src = open_read(clip);
  ASSERT_TRUE(src.valid());
  ASSERT_EQ(::lseek(src.get(), 1234, SEEK_SET), 1234);
  // The name is gone: the helper has only the descriptor to read.
  ASSERT_EQ(::unlink(clip.c_str()), 0);
  base::UniqueFd job = send(media::kHelperMagic, media::kJobProbe, 0, {src.get()});
  ASSERT_TRUE(job.valid());
  media::HelperReply r = answer(job.get());
  EXPECT_EQ(r.status, media::kProbeDone) << r.message;
  EXPECT_EQ(r.duration_us, 7200000);
  EXPECT_EQ(::lseek(src.get(), 0, SEEK_CUR), 1234) << "the probe moved the caller's file offset";
}

TEST_F(ProbeWire, RefusesMalformedRequestsAndNonFilesAndGoesOn) {
  start({"--jobs", "1", "--probes", "2"});
  std::string clip = make_mp4(tmp.path, 2.0, "clip.mp4");
  ASSERT_FALSE(clip.empty());
  base::UniqueFd src = open_read(clip);
  base::UniqueFd out(::open((tmp.path + "/out.jpg").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(src.valid() && out.valid());
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  base::UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  struct Case {
    const char* what;
    uint32_t magic;
    int32_t kind;
    std::vector<int> fds;  // before the job socket
    int32_t want;
  };
  const std::vector<Case> cases = {
      {"probe without its file", media::kHelperMagic, media::kJobProbe, {}, media::kBadRequest},
      {"probe with a thumbnail's descriptors",
       media::kHelperMagic,
       media::kJobProbe,
       {src.get(), out.get()},
       media::kBadRequest},
      {"unknown kind", media::kHelperMagic, 7, {src.get()}, media::kBadRequest},
      {"wrong magic", 0x12345678, media::kJobProbe, {src.get()}, media::kBadRequest},
      {"thumbnail with a probe's descriptors",
       media::kHelperMagic,
       media::kJobThumbnail,
       {src.get()},
       media::kBadRequest},
      {"a pipe, not a file", media::kHelperMagic, media::kJobProbe, {pipe_read.get()}, media::kProbeNotOpened},
      {"a clip", media::kHelperMagic, media::kJobProbe, {src.get()}, media::kProbeDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::UniqueFd job = send(c.magic, c.kind, c.kind == media::kJobThumbnail ? 90 : 0, c.fds);
    ASSERT_TRUE(job.valid());
    media::HelperReply r = answer(job.get());
    EXPECT_EQ(r.status, c.want) << r.message;
    if (c.want == media::kProbeDone) {
      EXPECT_EQ(r.duration_us, 2000000);
    } else {
      EXPECT_NE(r.message[0], '\0') << "no reason given";
    }
  }
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "a malformed request ended the helper";
}

TEST_F(ProbeWire, AProbeIsAnsweredWhileTheThumbnailThreadIsStuck) {
  start({"--jobs", "1", "--probes", "1"});
  // A thumbnail whose output is a full pipe: its one thread waits in the
  // write until the pipe is read.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  base::UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  const std::string filler(4096, 'f');
  while (::write(pipe_write.get(), filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(pipe_write.get(), F_SETFL, 0), 0);
  std::string jpg = make_jpeg(tmp.path, 640, 480, "photo.jpg");
  ASSERT_FALSE(jpg.empty());
  base::UniqueFd picture = open_read(jpg);
  base::UniqueFd thumb = send(media::kHelperMagic, media::kJobThumbnail, 90, {picture.get(), pipe_write.get()});
  ASSERT_TRUE(thumb.valid());
  pipe_write.reset();

  std::string clip = make_mp4(tmp.path, 4.0, "clip.mp4");
  ASSERT_FALSE(clip.empty());
  base::UniqueFd src = open_read(clip);
  base::UniqueFd probe = send(media::kHelperMagic, media::kJobProbe, 0, {src.get()});
  ASSERT_TRUE(probe.valid());
  media::HelperReply r = answer(probe.get());
  EXPECT_EQ(r.status, media::kProbeDone) << r.message;
  EXPECT_EQ(r.duration_us, 4000000);
  EXPECT_FALSE(answered_yet(thumb.get())) << "the thumbnail was not stuck, so this shows nothing";

  // Reading the pipe lets the thumbnail finish.
  std::thread drain([&] {
    char buf[65536];
    while (::read(pipe_read.get(), buf, sizeof buf) > 0) {
    }
  });
  media::HelperReply t = answer(thumb.get());
  drain.join();
  EXPECT_EQ(t.status, media::kThumbDone) << t.message;
}

// Number of the files in `paths` the helper has open.
int helper_has_open(pid_t helper, const std::vector<std::string>& paths) {
  std::string dir = "/proc/" + std::to_string(helper) + "/fd";
  std::vector<bool> open(paths.size(), false);
  for (const std::string& name : names_in(dir)) {
    char target[4096];
    ssize_t len = ::readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    std::string t(target, static_cast<size_t>(len));
    for (size_t i = 0; i < paths.size(); ++i) open[i] = open[i] || t == paths[i];
  }
  int n = 0;
  for (bool o : open) n += o ? 1 : 0;
  return n;
}

TEST_F(MediaProbe, DurationIsReadWhileEveryThumbnailSlotIsTaken) {
  int slots = static_cast<int>(std::thread::hardware_concurrency());
  if (slots <= 0) slots = 1;
  std::string clip = make_mp4(tmp.path, 5.0, "clip.mp4");
  ASSERT_FALSE(clip.empty());

  // One thumbnail job per slot, each a picture of its own that takes many
  // seconds.
  std::vector<std::string> bombs;
  std::vector<base::UniqueFd> ins, outs;
  for (int i = 0; i < slots; ++i) {
    bombs.push_back(make_slow_png(tmp.path, "bomb" + std::to_string(i) + ".png"));
    ASSERT_FALSE(bombs.back().empty());
    ins.emplace_back(::open(bombs.back().c_str(), O_RDONLY | O_CLOEXEC));
    outs.emplace_back(::open((tmp.path + "/out" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(ins.back().valid() && outs.back().valid());
  }
  // The helper these threads start inherits their lowest priority, so the
  // slow jobs take no processor from tests that run beside this one. A
  // helper that runs already goes first.
  ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 19), 0);
  if (tools.helper_pid() > 0) ::kill(tools.helper_pid(), SIGKILL);
  std::vector<std::thread> busy;
  for (int i = 0; i < slots; ++i) {
    busy.emplace_back([&, i] {
      media::HelperReply r{};
      tools.helper().run_thumbnail(media::kThumbWidth, ins[i].get(), outs[i].get(), &r);
    });
  }
  bool all_taken = wait_for([&] {
    pid_t helper = tools.helper_pid();
    return helper > 0 && helper_has_open(helper, bombs) == slots;
  });
  int got = all_taken ? tools.video_duration_s(clip.c_str()) : -1;
  // The probe did not wait for a slot to come free: every slow job still runs.
  int still_running = all_taken ? helper_has_open(tools.helper_pid(), bombs) : -1;
  // Ends the slow jobs: each is tried once more alone, under a limit it
  // cannot meet.
  tools.set_job_timeout_ms(1);
  pid_t helper = tools.helper_pid();
  if (helper > 0) ::kill(helper, SIGKILL);
  for (auto& t : busy) t.join();
  ASSERT_TRUE(all_taken) << "the thumbnail jobs never filled the helper";
  EXPECT_EQ(got, 5);
  EXPECT_EQ(still_running, slots) << "the probe waited for a thumbnail to end";
}

TEST_F(MediaProbe, ProbesGoOnWhenTheHelperIsKilledAmongThem) {
  struct Clip {
    std::string path;
    int want;
  };
  std::vector<Clip> clips;
  for (int i = 1; i <= 4; ++i) {
    std::string p = make_mp4(tmp.path, i * 1.0, "c" + std::to_string(i) + ".mp4");
    ASSERT_FALSE(p.empty());
    clips.push_back({p, i});
  }
  unsigned long starts = tools.helper_start_count();
  // A helper this test did not start still counts once as the one killed.
  const unsigned long fresh = tools.helper_pid() > 0 ? 1 : 2;
  constexpr int kRounds = 40;
  std::atomic<int> next{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int i = next++; i < kRounds; i = next++) {
        const Clip& c = clips[static_cast<size_t>(i) % clips.size()];
        if (tools.video_duration_s(c.path.c_str()) != c.want) ++wrong;
      }
    });
  }
  bool seen = wait_for([&] { return tools.helper_pid() > 0; });
  pid_t victim = tools.helper_pid();
  if (seen) ::kill(victim, SIGKILL);
  for (auto& t : callers) t.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(wrong, 0);
  // Probes after the kill were made by a new helper (when the kill came
  // after the last probe, the next one starts it).
  EXPECT_EQ(tools.video_duration_s(clips[1].path.c_str()), 2);
  EXPECT_GE(tools.helper_start_count(), starts + fresh) << "the killed helper was not replaced";
  EXPECT_NE(tools.helper_pid(), victim);
}

TEST_F(ProbeWire, ThumbnailsWaitForMemoryInTheOrderTheyCame) {
  // 1950 MiB: the slow picture (about 1995 MB decoded) leaves room for the
  // small one but not for the large one.
  start({"--jobs", "3", "--memory-mb", "1950"});
  std::string slow = make_slow_png(tmp.path);
  std::string large = make_jpeg(tmp.path, 8000, 6000, "large.jpg");
  std::string small = make_jpeg(tmp.path, 640, 480, "small.jpg");
  ASSERT_FALSE(slow.empty() || large.empty() || small.empty());
  struct Job {
    base::UniqueFd src, out, socket;
    std::vector<int32_t> said;  // the statuses it was sent, in order
  };
  std::vector<Job> jobs(3);
  const long started = cpu_ticks(pid_);
  ASSERT_GE(started, 0);
  const std::string* sources[] = {&slow, &large, &small};
  for (int i = 0; i < 3; ++i) {
    jobs[i].src = open_read(*sources[i]);
    jobs[i].out.reset(::open((tmp.path + "/out" + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(jobs[i].src.valid() && jobs[i].out.valid());
    jobs[i].socket = send(media::kHelperMagic, media::kJobThumbnail, 90, {jobs[i].src.get(), jobs[i].out.get()});
    ASSERT_TRUE(jobs[i].socket.valid());
    // Each is on its thread before the next comes: the slow one is decoding
    // once the helper has used a fifth of a second of processor time since it
    // was ready (its header takes a millisecond), the large one when it says
    // it waits.
    if (i == 0) {
      ASSERT_TRUE(wait_for([&] { return cpu_ticks(pid_) >= started + ::sysconf(_SC_CLK_TCK) / 5; }));
    } else {
      media::HelperReply r = answer(jobs[i].socket.get());
      jobs[i].said.push_back(r.status);
    }
  }
  // The large one waits for the slow one's memory, and the small one, which
  // would fit, waits behind the large one instead of passing it.
  EXPECT_FALSE(answered_yet(jobs[0].socket.get()));
  for (Job& j : jobs) {
    for (;;) {
      media::HelperReply r = answer(j.socket.get());
      j.said.push_back(r.status);
      if (r.status != media::kJobWaiting && r.status != media::kJobAdmitted) break;
    }
  }
  EXPECT_EQ(jobs[0].said, std::vector<int32_t>{media::kThumbDone});
  const std::vector<int32_t> waited = {media::kJobWaiting, media::kJobAdmitted, media::kThumbDone};
  EXPECT_EQ(jobs[1].said, waited);
  EXPECT_EQ(jobs[2].said, waited);
}

}  // namespace
