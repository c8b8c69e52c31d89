#pragma once
// Collects the texts of the lines base::log writes (error, warning, info,
// debug and trace lines, Qt's messages once host::install_qt_log_handler ran)
// in place of standard output and error, so a test can check what a part
// logged. Safe to use from any thread.

#include <cstddef>
#include <string>
#include <vector>

// Makes base::log's sink collect (replacing any other sink).
void log_lines_collect();

// Gives base::log its standard output and error back.
void log_lines_stop();

// A copy of the texts collected so far, oldest first.
std::vector<std::string> log_lines();

// How many collected texts are exactly `text`.
size_t log_lines_count(const std::string& text);

// Whether a collected text contains `part`.
bool log_lines_have(const std::string& part);

// Forgets the texts collected so far.
void log_lines_clear();
