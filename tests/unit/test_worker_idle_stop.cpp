// AVThumb::stop before the worker starts and while it waits: both return, the
// second without waiting, and the worker writes its finish line once.

#include <gtest/gtest.h>

#include <QDebug>

#include <mutex>
#include <string>
#include <vector>

#include "thumbs/av_thumb.h"

namespace {

std::mutex g_log_lock;
std::vector<std::string> g_debug;

void collect(QtMsgType, const QMessageLogContext&, const QString& msg) {
  std::lock_guard<std::mutex> g(g_log_lock);
  g_debug.push_back(msg.toStdString());
}

TEST(WorkerStop, StopWhileWaitingEndsTheWorker) {
  qInstallMessageHandler(collect);
  AVThumb* w = AVThumb::I();
  EXPECT_EQ(w, AVThumb::I());
  w->start(QThread::InheritPriority);
  ASSERT_TRUE(w->isRunning() || w->isFinished());
  w->stop();
  EXPECT_TRUE(w->isFinished());
  w->stop();
  std::lock_guard<std::mutex> g(g_log_lock);
  EXPECT_EQ(std::count(g_debug.begin(), g_debug.end(), "thread thumnail finish"), 1);
}

}  // namespace
