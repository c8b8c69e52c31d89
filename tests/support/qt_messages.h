#pragma once
// Collects the texts of Qt's log messages (qDebug, qWarning, ...) so a test
// can check what a worker logged. Safe to use from any thread.

#include <cstddef>
#include <string>
#include <vector>

// Installs the collecting message handler (replacing any other).
void qt_messages_collect();

// A copy of the texts collected so far, oldest first.
std::vector<std::string> qt_messages();

// How many collected texts are exactly `text`.
size_t qt_messages_count(const std::string& text);

// Forgets the texts collected so far.
void qt_messages_clear();
