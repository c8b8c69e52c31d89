#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crash.h"
#include "base/net.h"
#include "base/thread.h"

using namespace tavri;

#if defined(__SANITIZE_ADDRESS__)
#define TAVRI_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRI_UNDER_ASAN 1
#endif
#endif

namespace {

struct ChildRun {
  std::string out;
  int status = 0;
};

// Forks, installs the crash reporter in the child, and runs `crash` there with
// standard output going to a pipe. Answers everything the child printed and
// its wait status.
ChildRun run_crashing_child(const std::function<void()>& crash) {
  ChildRun run;
  int p[2];
  if (pipe(p) != 0) return run;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], STDOUT_FILENO);
    close(p[1]);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (base::crash::install_reporter() != 0) _exit(90);
    crash();
    _exit(91);  // reached only when the signal did not end the process
  }
  close(p[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Checks the report: the two header lines, then exactly as many frame lines
// as announced (at most 100), and death by `sig`.
void expect_report(const ChildRun& run, int sig, int* frames = nullptr) {
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << "\n" << run.out;
  EXPECT_EQ(WTERMSIG(run.status), sig);
  std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0], "dump_backtrace on signal:" + std::to_string(sig));
  int count = -1;
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "backtrace() returned %d addresses", &count), 1) << lines[1];
  EXPECT_EQ(lines[1], "backtrace() returned " + std::to_string(count) + " addresses");
  EXPECT_GT(count, 0);
  EXPECT_LE(count, 100);
  EXPECT_EQ(lines.size(), static_cast<size_t>(count) + 2) << run.out;
  if (frames) *frames = count;
}

volatile bool g_abort_at_bottom = true;
volatile int g_sink;

__attribute__((noinline)) int recurse_then_abort(int depth) {
  if (depth <= 0) {
    if (g_abort_at_bottom) abort();
    return 0;
  }
  int r = recurse_then_abort(depth - 1);
  g_sink = r;  // keeps the call from becoming a jump
  return r + depth;
}

TEST(CrashReporter, AbortIsReportedAndStillAborts) {
  ChildRun run = run_crashing_child([] { abort(); });
  expect_report(run, SIGABRT);
}

TEST(CrashReporter, RaisedSignalsStillEndTheProcess) {
  // A signal that is raised rather than caused by a faulting instruction does
  // not recur by itself when the handler returns.
  for (int sig : {SIGFPE, SIGABRT}) {
    SCOPED_TRACE(sig);
    ChildRun run = run_crashing_child([sig] { raise(sig); });
    expect_report(run, sig);
  }
}

TEST(CrashReporter, RealSegmentationFault) {
#ifdef TAVRI_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reports segmentation faults itself";
#else
  ChildRun run = run_crashing_child([] {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  });
  expect_report(run, SIGSEGV);
#endif
}

TEST(CrashReporter, DeepStackIsCutAtOneHundredFrames) {
  ChildRun run = run_crashing_child([] { recurse_then_abort(150); });
  int frames = 0;
  expect_report(run, SIGABRT, &frames);
  EXPECT_EQ(frames, 100);
}

TEST(CrashReporter, SetupAnswersZero) {
  struct sigaction before[3];
  const int sigs[3] = {SIGSEGV, SIGABRT, SIGFPE};
  for (int i = 0; i < 3; ++i) sigaction(sigs[i], nullptr, &before[i]);
  EXPECT_EQ(base::crash::install_reporter(), 0);
  for (int i = 0; i < 3; ++i) {
    struct sigaction now;
    sigaction(sigs[i], nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_DFL) << sigs[i];
    sigaction(sigs[i], &before[i], nullptr);
  }
}

}  // namespace
