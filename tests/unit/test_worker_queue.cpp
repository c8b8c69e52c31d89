// ThumbnailWorker against the real ffmpeg: queueing, batches, order, the thumbnail path
// rule and failures. One worker per process (it is a singleton); every test
// works in its own folder. An `ffmpeg` wrapper first on PATH logs each run's
// source and holds runs whose source name starts with "gate-" while the gate
// file exists, then runs the real ffmpeg.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDebug>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "host/thumbnail_worker.h"
#include "media/media_tools.h"
#include "tests/support/log_lines.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/waits.h"

using namespace tavri;

namespace {

// Sets up what the tests share: a temporary folder, the wrapper, the tools and one started worker.
// Tests hand paths to that worker, wait for thumbnails to appear, then read the wrapper's log to
// see which conversions ran and in what order. Log and run counts grow across tests, so a test
// compares them with a value taken at its own start.
class WorkerEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir.reset(new TempDir("tavri-worker"));
    root = dir->path;
    if (!have_program("ffmpeg") || root.empty()) return;
    // Looked up before the wrapper goes first on PATH; a later lookup would find the wrapper,
    // which would then run itself.
    std::string real = find_program("ffmpeg");
    log = root + "/runs.log";
    gate = root + "/gate";
    // The source is read from the link behind descriptor 3. It is logged before the gate is looked
    // at, so a line in the log shows that a held run has begun. The hold ends after 3000 sleeps of
    // 0.02 s, about 60 s, even if the gate file stays.
    fake.reset(new FakeFfmpeg(root, "src=$(readlink /proc/$$/fd/3)\nprintf '%s\\n' \"$src\" >> '" + log + "'\n" +
                                        "case \"${src##*/}\" in gate-*) n=0; while [ -e '" + gate +
                                        "' ] && [ $n -lt 3000 ]; do sleep 0.02; n=$((n+1)); done;; esac\n" + "exec '" +
                                        real + "' \"$@\""));
    // The worker's progress lines are off unless asked for.
    base::log::set_rules("tavri.worker.debug=true");
    log_lines_collect();
    tools.reset(new media::MediaTools());
    worker.reset(new host::ThumbnailWorker(*tools));
    worker->start();
    ready = true;
  }
  void TearDown() override {
    // Taken down in reverse: the worker was built on the tools, and the wrapper and its log lie in
    // the folder.
    worker.reset();
    tools.reset();
    fake.reset();
    dir.reset();
  }
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<FakeFfmpeg> fake;
  std::unique_ptr<media::MediaTools> tools;
  std::unique_ptr<host::ThumbnailWorker> worker;
  std::string root, log, gate;
  bool ready = false;
};
// Registered while globals are initialised, before the tests run. GoogleTest owns the object and
// deletes it.
WorkerEnv* g_env = static_cast<WorkerEnv*>(::testing::AddGlobalTestEnvironment(new WorkerEnv));

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_env->ready) GTEST_SKIP() << "ffmpeg is not installed";
    static int n = 0;
    album = g_env->root + "/case" + std::to_string(++n) + "/private/Trip";
    raw = album + "/raw";
    ASSERT_EQ(run_program({"mkdir", "-p", raw}), 0);
    // The worker outlives each test, so a limit of 1 set by one test would otherwise carry over to
    // the next.
    g_env->worker->set_max_jobs(0);
  }
  // The source's extension stays in the name: raw/clip.MOV gives thumb/clip.MOV.jpg.
  std::string thumb(const std::string& name) { return album + "/thumb/" + name + ".jpg"; }
  std::string album, raw;
};

TEST_F(Worker, AddsDuringAConversionAreAllConvertedOnceInOrder) {
  // With one job at a time, the order of log lines is the order of conversion.
  g_env->worker->set_max_jobs(1);
  // Videos: their conversions are the ffmpeg runs the wrapper logs and holds.
  std::string first = make_mp4(raw, 1.0, "gate-first.mp4");
  std::vector<std::string> rest;
  for (int i = 0; i < 10; ++i) rest.push_back(make_mp4(raw, 1.0, "p" + std::to_string(i) + ".mp4", 160 + 2 * i, 120));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(path_exists(album + "/thumb"));
  // The gate has to exist before the first add, or that conversion would run straight through.
  make_file(g_env->root, "gate", "");
  size_t before = lines_of(g_env->log).size();
  log_lines_clear();
  g_env->worker->add(first.c_str());
  // Once its line is logged, the first video is held at the gate, so the ten adds below queue up
  // behind it.
  ASSERT_TRUE(wait_for([&] { return lines_of(g_env->log).size() == before + 1; }));
  for (const auto& p : rest) g_env->worker->add(p.c_str());
  ::unlink(g_env->gate.c_str());
  // p9.mp4 was added last and jobs run singly, so its thumbnail means the others have had their
  // turn.
  ASSERT_TRUE(wait_for([&] { return path_exists(thumb("p9.mp4")); })) << "the last upload was not converted";
  auto runs = lines_of(g_env->log);
  // One held video and ten queued ones make 11 runs; a file converted twice would raise the count.
  ASSERT_EQ(runs.size(), before + 11);
  EXPECT_EQ(runs[before], first);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(runs[before + 1 + i], rest[i]);
  for (int i = 0; i < 10; ++i) {
    int w = 0, h = 0;
    ASSERT_EQ(read_jpeg_size(thumb("p" + std::to_string(i) + ".mp4"), &w, &h), 0);
    EXPECT_EQ(w, 90);
  }
  // The first video is taken alone, then the ten that gathered meanwhile as one batch.
  EXPECT_GE(log_lines_count("vec_wait size: 1"), 1u);
  EXPECT_GE(log_lines_count("vec_wait size: 10"), 1u);
}

// Without the rule that asks for them, the worker writes no progress lines.
TEST_F(Worker, ProgressLinesOnlyWhenAskedFor) {
  const std::string a = make_mp4(raw, 1.0, "quiet.mp4");
  const std::string b = make_mp4(raw, 1.0, "asked.mp4");
  ASSERT_FALSE(b.empty());
  base::log::set_rules("");
  log_lines_clear();
  g_env->worker->add(a.c_str());
  ASSERT_TRUE(wait_for([&] { return path_exists(thumb("quiet.mp4")); }));
  EXPECT_EQ(log_lines_count("vec_wait size: 1"), 0u);
  // Puts back the rule from the shared set-up, which other tests' line counts need.
  base::log::set_rules("tavri.worker.debug=true");
  g_env->worker->add(b.c_str());
  ASSERT_TRUE(wait_for([&] { return path_exists(thumb("asked.mp4")); }));
  EXPECT_EQ(log_lines_count("vec_wait size: 1"), 1u);
}

TEST_F(Worker, BatchRunsInParallelAndConvertsEveryFileOnce) {
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i) files.push_back(make_mp4(raw, 1.0, "IMG_" + std::to_string(1000 + i) + ".MOV"));
  size_t before = lines_of(g_env->log).size();
  for (const auto& f : files) g_env->worker->add(f.c_str());
  // Parallel jobs may end in any order, so the wait covers all 24 thumbnails, not just the last
  // one added.
  ASSERT_TRUE(wait_for([&] {
    for (int i = 0; i < 24; ++i)
      if (!path_exists(thumb("IMG_" + std::to_string(1000 + i) + ".MOV"))) return false;
    return true;
  }));
  auto runs = lines_of(g_env->log);
  std::vector<std::string> mine(runs.begin() + before, runs.end());
  // Start order is not fixed here, so both lists are sorted. Repeats stay in them, so a file
  // converted twice would still fail the comparison.
  std::sort(mine.begin(), mine.end());
  auto want = files;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(mine, want);
}

TEST_F(Worker, VideoAndPathRule) {
  std::string clip = make_mp4(raw, 1.0, "clip.MOV", 320, 240);
  ASSERT_FALSE(clip.empty());
  g_env->worker->add(clip.c_str());
  ASSERT_TRUE(wait_for([&] { return path_exists(album + "/thumb/clip.MOV.jpg"); }));
  int w = 0, h = 0;
  ASSERT_EQ(read_jpeg_size(album + "/thumb/clip.MOV.jpg", &w, &h), 0);
  EXPECT_EQ(w, 90);
  // 320 by 240 scaled to a width of 90 gives a height of 67.5, rounded up to 68.
  EXPECT_EQ(h, 68);
}

TEST_F(Worker, NonMediaFailsSilentlyAndTheWorkerGoesOn) {
  std::string text = make_file(raw, "notes.txt", "hello\n");
  std::string photo = make_jpeg(raw, 320, 240, "after.jpg");
  // Queued ahead of the photo, so the photo's thumbnail shows that the failure did not stop the
  // worker.
  g_env->worker->add(text.c_str());
  g_env->worker->add(photo.c_str());
  ASSERT_TRUE(wait_for([&] { return path_exists(thumb("after.jpg")); }));
  EXPECT_FALSE(path_exists(thumb("notes.txt")));
}

TEST_F(Worker, AddNullChangesNothing) {
  std::string clip = make_mp4(raw, 1.0, "only.mp4");
  unsigned long runs = g_env->tools->ffmpeg_run_count();
  g_env->worker->add(nullptr);
  g_env->worker->add(clip.c_str());
  ASSERT_TRUE(wait_for([&] { return path_exists(thumb("only.mp4")); }));
  // The single extra run is the clip's; the null path added none.
  EXPECT_EQ(g_env->tools->ffmpeg_run_count(), runs + 1);
}

}  // namespace
