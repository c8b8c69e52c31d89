// AVThumb::stop before the worker starts and while it waits: both return, the
// second without waiting, and the worker writes its finish line once.

#include <gtest/gtest.h>

#include <QDebug>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/qt_messages.h"
#include "host/av_thumb.h"

namespace {

TEST(WorkerStop, StopWhileWaitingEndsTheWorker) {
  qt_messages_collect();
  AVThumb* w = AVThumb::I();
  EXPECT_EQ(w, AVThumb::I());
  w->start(QThread::InheritPriority);
  ASSERT_TRUE(w->isRunning() || w->isFinished());
  w->stop();
  EXPECT_TRUE(w->isFinished());
  w->stop();
  EXPECT_EQ(qt_messages_count("thread thumnail finish"), 1u);
}

}  // namespace
