/*
 * Creates, fills and clears folders on disk for tests, mostly by direct POSIX calls. A TempDir
 * ties a folder's life to an object: the constructor stores the name mkdtemp made and the
 * destructor hands it to remove_tree. The file helpers keep no state, and write_file calls
 * make_dirs first so that the target's folder exists.
 */
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

TempDir::TempDir(const char* tag) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path = buf.data();
}

TempDir::~TempDir() {
  if (!path.empty()) remove_tree(path);
}

// FTW_DEPTH visits the contents before their folder, which std::remove needs because it deletes a
// folder only when empty.
void remove_tree(const std::string& path) {
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// For "/a/b" the prefixes are "/a" and then "/a/b", where find gives npos and ends the loop. A
// folder that exists makes mkdir fail harmlessly.
void make_dirs(const std::string& path) {
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (!prefix.empty()) mkdir(prefix.c_str(), 0777);
  }
}

bool write_file(const std::string& path, const std::string& bytes) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing before the check flushes the buffer, so a late write error also turns the result
  // false.
  out.close();
  return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return out;
  while (dirent* e = readdir(d.get())) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}
