/*
 * Keeps log texts in one process-wide list that the message handler appends to and the reading,
 * counting and clearing functions use under the same mutex.
 */
#include "tests/support/qt_messages.h"

#include <QDebug>

#include <algorithm>
#include <mutex>

namespace {

std::mutex g_lock;
std::vector<std::string> g_texts;

void collect(QtMsgType, const QMessageLogContext&, const QString& msg) {
  std::lock_guard<std::mutex> g(g_lock);
  g_texts.push_back(msg.toStdString());
}

}  // namespace

// Installing clears nothing, so texts collected before a repeated call stay.
void qt_messages_collect() { qInstallMessageHandler(collect); }

std::vector<std::string> qt_messages() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_texts;
}

size_t qt_messages_count(const std::string& text) {
  std::lock_guard<std::mutex> g(g_lock);
  return static_cast<size_t>(std::count(g_texts.begin(), g_texts.end(), text));
}

void qt_messages_clear() {
  std::lock_guard<std::mutex> g(g_lock);
  g_texts.clear();
}
