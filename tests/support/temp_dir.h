#pragma once
// Temporary folders and small file helpers shared by the tests. Safe under
// parallel ctest: every folder is a fresh mkdtemp under $TMPDIR (or /tmp).

#include <string>
#include <vector>

// A fresh folder <$TMPDIR or /tmp>/<tag>-XXXXXX, removed with everything in it
// (links are removed, never followed) when the object goes. `path` is empty
// when the folder could not be made; a test checks that first.
struct TempDir {
  explicit TempDir(const char* tag = "tavri-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path;
};

// Removes `path` and everything below it (links not followed). Quiet when it
// is absent.
void remove_tree(const std::string& path);

// Creates the folder `path` and every missing folder above it (mode 0777,
// umask applies). Failures are not reported: the test's next step shows them.
void make_dirs(const std::string& path);

// Writes `bytes` to `path` (replacing it), creating its folder first. True when
// the file was written whole.
bool write_file(const std::string& path, const std::string& bytes);

// The whole content of a file ("" when unreadable).
std::string read_file(const std::string& path);

// The names of the entries of the folder `dir` (without "." and ".."), sorted;
// {} when it cannot be read.
std::vector<std::string> names_in(const std::string& dir);
