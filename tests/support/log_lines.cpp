/*
 * One process-wide list of log texts behind a single mutex: while collecting is on, base::log
 * hands its lines to a sink that appends them, and the queries read that same list. Stopping only
 * detaches the sink, so the texts stay readable until they are cleared.
 */
#include "tests/support/log_lines.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"

namespace {

std::mutex g_lock;
std::vector<std::string> g_texts;

// Level and second argument are dropped, so lines differing only in those count as equal.
void collect(tavri::base::log::Level, const char*, const std::string& text) {
  std::lock_guard<std::mutex> g(g_lock);
  g_texts.push_back(text);
}

}  // namespace

void log_lines_collect() { tavri::base::log::set_sink(collect); }

void log_lines_stop() { tavri::base::log::set_sink(nullptr); }

std::vector<std::string> log_lines() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_texts;
}

size_t log_lines_count(const std::string& text) {
  std::lock_guard<std::mutex> g(g_lock);
  return static_cast<size_t>(std::count(g_texts.begin(), g_texts.end(), text));
}

bool log_lines_have(const std::string& part) {
  std::lock_guard<std::mutex> g(g_lock);
  return std::any_of(g_texts.begin(), g_texts.end(),
                     [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

void log_lines_clear() {
  std::lock_guard<std::mutex> g(g_lock);
  g_texts.clear();
}
