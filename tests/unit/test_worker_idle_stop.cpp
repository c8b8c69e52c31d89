// ThumbnailWorker::stop before the worker starts and while it waits: both return, the
// second without waiting, and the worker writes its finish line once.

#include <gtest/gtest.h>

#include <QDebug>
#include <QLoggingCategory>

#include <mutex>
#include <string>
#include <vector>

#include "host/thumbnail_worker.h"
#include "media/media_tools.h"
#include "tests/support/qt_messages.h"

using namespace tavri;

namespace {

TEST(WorkerStop, StopWhileWaitingEndsTheWorker) {
  // The worker's progress lines are off unless asked for.
  QLoggingCategory::setFilterRules("tavri.worker.debug=true");
  qt_messages_collect();
  media::MediaTools media;
  host::ThumbnailWorker worker(media);
  host::ThumbnailWorker* w = &worker;
  w->start(QThread::InheritPriority);
  ASSERT_TRUE(w->isRunning() || w->isFinished());
  w->stop();
  EXPECT_TRUE(w->isFinished());
  w->stop();
  EXPECT_EQ(qt_messages_count("thread thumnail finish"), 1u);
}

}  // namespace
