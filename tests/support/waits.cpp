/*
 * Polls the file system or a caller's condition at 10 ms intervals against a steady-clock
 * deadline, so changes of the system time do not alter the waits.
 */
#include "tests/support/waits.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool wait_for(const std::function<bool()>& pred, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last call after the deadline catches a condition that became true during the final sleep.
  return pred();
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) out.push_back(line);
  return out;
}

bool wait_file(const std::string& path, long long size, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    struct stat st;
    // Comparing the size as well keeps a file that is still growing from counting as finished.
    if (::stat(path.c_str(), &st) == 0 && st.st_size == size) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
