// ThumbnailWorker::stop: the conversion running is finished, the paths
// queued behind it are dropped; a stop with a time limit returns when it has
// passed although the conversion still runs; a second stop returns at once;
// paths added after the stop are never converted. One test per process: the
// worker cannot be restarted.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDebug>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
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

TEST(WorkerStop, StopFinishesTheRunningConversionAndDropsTheRest) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir("tavri-worker");
  ASSERT_FALSE(dir.path.empty());
  const std::string& root = dir.path;
  std::string raw = root + "/album/raw", thumbs = root + "/album/thumb";
  ASSERT_EQ(run_program({"mkdir", "-p", raw}), 0);
  std::string a = make_mp4(raw, 1.0, "a.mp4");
  std::string b = make_mp4(raw, 1.0, "b.mp4");
  std::string c = make_mp4(raw, 1.0, "c.mp4");
  std::string d = make_mp4(raw, 1.0, "d.mp4");
  ASSERT_FALSE(d.empty());
  // Videos: their conversions are the ffmpeg runs the wrapper below holds.

  std::string real = find_program("ffmpeg");
  std::string gate = root + "/gate", started = root + "/started";
  FakeFfmpeg fake(root, "touch '" + started + "'\nn=0\nwhile [ -e '" + gate +
                            "' ] && [ $n -lt 3000 ]; do sleep 0.02; n=$((n+1)); done\nexec '" + real + "' \"$@\"");
  make_file(root, "gate", "");
  // The worker's progress lines are off unless asked for.
  base::log::set_rules("tavri.worker.debug=true");
  log_lines_collect();

  media::MediaTools tools;
  host::ThumbnailWorker worker(tools);
  host::ThumbnailWorker* w = &worker;
  ASSERT_EQ(w->start(), 0);
  w->add(a.c_str());
  ASSERT_TRUE(wait_for([&] { return path_exists(started); }));
  w->add(b.c_str());
  w->add(c.c_str());
  // The running conversion is held: a bounded stop gives up waiting for it.
  EXPECT_FALSE(w->stop(300)) << "stop reported the worker ended while a conversion was still running";
  EXPECT_TRUE(w->running());
  ::unlink(gate.c_str());
  EXPECT_TRUE(w->stop());
  EXPECT_FALSE(w->running());
  EXPECT_TRUE(path_exists(thumbs + "/a.mp4.jpg"));
  EXPECT_FALSE(path_exists(thumbs + "/b.mp4.jpg"));
  EXPECT_FALSE(path_exists(thumbs + "/c.mp4.jpg"));

  unsigned long runs = tools.ffmpeg_run_count();
  w->stop();
  w->add(d.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(path_exists(thumbs + "/d.mp4.jpg"));
  EXPECT_EQ(tools.ffmpeg_run_count(), runs);
  EXPECT_EQ(log_lines_count("thread thumnail finish"), 1u);
  EXPECT_EQ(log_lines_count("vec_wait size: 1"), 1u);
}

}  // namespace
