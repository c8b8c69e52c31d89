#include "tests/support/upload_fixtures.h"

#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "public/bounded_copy.h"

namespace {

std::mutex g_finished_lock;
std::vector<std::pair<std::string, std::string>> g_finished;

bool is_upload_temp(const std::filesystem::path& p) { return p.filename().string().rfind(".upload-", 0) == 0; }

}  // namespace

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string body_pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  if (n > 64) std::memcpy(&s[n / 2], "\r\n\r\ncmd:push\r\n\r\n", 16);
  return s;
}

void upload_record_finish(const char* user, const char* path) {
  std::lock_guard<std::mutex> g(g_finished_lock);
  g_finished.emplace_back(user, path);
}

std::vector<std::pair<std::string, std::string>> upload_take_finished() {
  std::lock_guard<std::mutex> g(g_finished_lock);
  std::vector<std::pair<std::string, std::string>> out;
  out.swap(g_finished);
  return out;
}

void upload_context(tcontext* ctx, const char* token, const std::string& data) {
  tcopy(ctx->token, token);
  ctx->cb.evt_put_file_finish = upload_record_finish;
  tcontext_update_dir(ctx, data.c_str());
}

sdb_file_t* index_record(const char* user, const char* access, const char* album, const char* name) {
  sdb_dir_t* d = sdb_get_dir(sdb_index(), user, access, album, false);
  if (d == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(d->lock);
  auto it = d->files.find(name);
  return it == d->files.end() ? nullptr : it->second.get();
}

std::vector<std::string> upload_temps(const std::string& dir, bool recursive) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (is_upload_temp(it->path())) out.push_back(it->path().string());
    }
    return out;
  }
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (is_upload_temp(e.path())) out.push_back(e.path().string());
  }
  return out;
}
