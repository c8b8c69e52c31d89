/*
 * Helpers for upload tests: they make repeatable bodies, prepare a proto::Connection, and look at
 * what an upload left in the index and on disk. upload_context() attaches one event receiver
 * shared by the whole process, which records each stored upload in g_finished until
 * upload_take_finished() empties it. upload_child_with_small_files() combines these pieces in a
 * forked child and reports the outcome as its exit code.
 */
#include "tests/support/upload_fixtures.h"

#include "tests/support/test_events.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "base/bounded_copy.h"
#include "base/fs.h"

using namespace tavri;

namespace {

std::mutex g_finished_lock;
std::vector<std::pair<std::string, std::string>> g_finished;

bool is_upload_temp(const std::filesystem::path& p) { return p.filename().string().rfind(".upload-", 0) == 0; }

}  // namespace

std::string random_bytes(size_t n, uint32_t seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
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
    // Takes bits 16 to 23, since the low bits of such a generator repeat after short periods.
    s[i] = static_cast<char>(x >> 16);
  }
  // Plants 16 bytes that look like the end of a header block and a new request, so a server that
  // scans the body for headers gets caught. With n = 65 they fill offsets 32 to 47.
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

void upload_context(proto::Connection* ctx, const char* token, const std::string& data) {
  base::bounded::copy(ctx->token, token);
  // Created once, on the first call, and never deleted, so connections may keep the pointer until
  // the process ends.
  static TestEvents* events = [] {
    auto* e = new TestEvents;  // shared by every connection of the test process
    e->on_upload_ended = [](int, const char* user, const char*, const char*, const char*, int64_t,
                            proto::UploadResult result, const char* stored_path) {
      if (result == proto::UploadResult::kStored) upload_record_finish(user, stored_path);
    };
    return e;
  }();
  ctx->events = events;
  proto::set_data_folder(ctx, data.c_str());
}

store::FileRecord* index_record(store::AlbumIndex& index, const char* user, const char* access, const char* album,
                                const char* name) {
  store::AlbumRecord* d = index.find_album(user, access, album, false);
  if (d == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(d->lock);
  auto it = d->files.find(name);
  // The lock is released on return, so the pointer may be used only while the entry stays in the
  // album's map.
  return it == d->files.end() ? nullptr : it->second.get();
}

int index_file_count(store::AlbumIndex& index, const char* user, const char* access, const char* album) {
  store::AlbumRecord* d = index.find_album(user, access, album, false);
  if (d == nullptr) return 0;
  std::lock_guard<std::mutex> g(d->lock);
  return static_cast<int>(d->files.size());
}

std::vector<std::string> upload_temps(const std::string& dir, bool recursive) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  if (recursive) {
    // A missing folder or an error on the way ends the walk, and the files found until then are
    // returned.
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

pid_t upload_child_with_small_files(proto::ServerContext& server, int server_fd, int phone_fd, const char* token,
                                    const std::string& data, const std::string& log_path, const char* user,
                                    const char* access, const char* album, const char* name) {
  // The child gets a copy of g_finished, so take entries from earlier uploads before calling this,
  // or they count as this upload's.
  pid_t pid = fork();
  if (pid != 0) return pid;
  // If the child kept its copy of the phone's end, the server side would not see end of stream
  // when the parent closes its own.
  close(phone_fd);
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0 || dup2(log, STDOUT_FILENO) < 0) _exit(10);
  // SIGXFSZ would end the process by default. When it is ignored, a write past the limit fails
  // with EFBIG, an error the server code can handle.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {
    64 * 1024, 64 * 1024
  };
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(11);
  std::vector<char> buf(proto::kBufferSize);
  proto::Connection ctx;
  proto::init_connection(&ctx, server, server_fd, buf.data(), proto::kBufferSize, 0, nullptr, nullptr, nullptr);
  upload_context(&ctx, token, data);
  proto::serve_connection(&ctx);
  // Exit code bits: 1 for a recorded upload, 2 for an index entry, so 3 means both and 0 neither.
  // Codes 10 and 11 mean that the setup failed.
  int code = 0;
  if (!upload_take_finished().empty()) code |= 1;
  if (index_record(server.index(), user, access, album, name) != nullptr) code |= 2;
  // _exit does not flush stdio, so buffered log text would be lost without this.
  fflush(stdout);
  _exit(code);
}

bool wait_child(pid_t pid, int seconds, int* status) {
  pid_t done = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while ((done = waitpid(pid, status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
  }
  // True only when the child ended by itself in time. After a timeout it is killed and reaped, and
  // *status describes that kill.
  return done == pid;
}
