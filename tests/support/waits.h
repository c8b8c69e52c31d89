#pragma once
// Small polling helpers for tests that watch files appear or a worker finish.

#include <functional>
#include <string>
#include <vector>

// Whether anything (file, folder, link target) stands at `path`.
bool path_exists(const std::string& path);

// Calls `pred` every 10 ms until it holds or `seconds` have passed; returns
// its last answer. The bound keeps a test from hanging; it never times work.
bool wait_for(const std::function<bool()>& pred, int seconds = 60);

// The lines of a text file without their line ends ({} when unreadable).
std::vector<std::string> lines_of(const std::string& path);

// Waits until `path` exists with `size` bytes (a finished upload appears whole,
// by rename). True when it did within timeout_ms.
bool wait_file(const std::string& path, long long size, int timeout_ms);
