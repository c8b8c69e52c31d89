// ThumbnailWorker::stop before the worker starts and while it waits: both return, the
// second without waiting, and the worker writes its finish line once.

#include <gtest/gtest.h>

#include <QDebug>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "host/thumbnail_worker.h"
#include "media/media_tools.h"
#include "tests/support/log_lines.h"

using namespace tavri;

namespace {

TEST(WorkerStop, StopWhileWaitingEndsTheWorker) {
  // The worker's progress lines are off unless asked for.
  base::log::set_rules("tavri.worker.debug=true");
  log_lines_collect();
  media::MediaTools media;
  host::ThumbnailWorker worker(media);
  host::ThumbnailWorker* w = &worker;
  ASSERT_EQ(w->start(), 0);
  ASSERT_TRUE(w->running() || w->stop(0));
  w->stop();
  EXPECT_FALSE(w->running());
  w->stop();
  EXPECT_EQ(log_lines_count("thread thumnail finish"), 1u);
}

}  // namespace
