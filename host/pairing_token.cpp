/*
 * Draws hexadecimal codes from the kernel's random source and keeps one of them in a file.
 * load_or_create_token makes the folder, then tries the stored token and falls back to
 * token_create when it cannot be used. The file functions check a value with token_is_valid before
 * they store or return it, and they clear out first, so a failure leaves it empty.
 */
#include "host/pairing_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QString>

#include <cerrno>
#include <cstring>

#include "base/bounded_copy.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/owners.h"
#include "host/app_paths.h"

namespace tavri::host {

namespace {

std::string draw_token() {
  unsigned char raw[4];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop continues from got
  // until all four are filled.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // High half first: the byte 0x3f gives "3f", so four bytes make the eight characters that
    // token_is_valid expects.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::string token_path() { return app_data_path("token.txt"); }

}  // namespace

std::string draw_pairing_code() { return draw_token(); }

void PairingToken::set(const std::string& token) {
  std::lock_guard<std::mutex> g(lock_);
  token_ = token;
}

std::string PairingToken::get() {
  std::lock_guard<std::mutex> g(lock_);
  return token_;
}

bool token_is_valid(const std::string& token) {
  if (token.size() != 8) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int token_create(const std::string& path, std::string& out) {
  out.clear();
  std::string token = draw_token();
  if (!token_is_valid(token)) return -1;
  if (base::fs::write_file_atomic(path, token, 0600) != 0) return -1;
  out = token;
  return 0;
}

int token_load_or_create(const std::string& path, std::string& out) {
  out.clear();
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.valid()) {
    // The buffer is larger than a token so that excess shows: a token followed by a newline reads
    // as 9 bytes, fails the length check and is replaced.
    char buf[16] = {};
    ssize_t n;
    do {
      n = ::read(fd.get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      std::string token(buf, static_cast<size_t>(n));
      if (token_is_valid(token)) {
        out = token;
        return 0;
      }
    }
    base::log::debug("token.txt is damaged; a new pairing token is drawn");
  } else if (errno != ENOENT) {
    base::log::debug("token.txt cannot be read (%s); a new pairing token is drawn", strerror(errno));
  }
  return token_create(path, out);
}

int read_token(const std::string& path, std::string& out) {
  out.clear();
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return -1;
  char buf[16] = {};
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  std::string token(buf, static_cast<size_t>(n));
  // An unusable file is only reported here; unlike in token_load_or_create, nothing is written.
  if (!token_is_valid(token)) return -1;
  out = token;
  return 0;
}

std::string load_or_create_token() {
  base::fs::make_folders(app_data_folder().c_str());
  std::string token;
  if (token_load_or_create(token_path(), token) != 0) return std::string();
  return token;
}

std::string cant_gen_token_text() {
  QString text = QCoreApplication::translate("QWidget", "cant_gen_token");
  return text.toStdString();
}

std::string address_in_use_text() {
  QString text = QCoreApplication::translate("QWidget", "address_in_use");
  // translate returns the key itself when no catalogue has it, which is how a missing translation
  // is recognised.
  if (text == "address_in_use") text = "Another instance is running!";
  return text.toStdString();
}

std::string pairing_payload(const std::string& addr, const std::string& token) {
  char buf[256];
  if (base::bounded::format(buf, sizeof buf, "tv://%s,token:%s", addr.c_str(), token.c_str()) < 0) return {};
  return buf;
}

std::string replace_token() {
  base::fs::make_folders(app_data_folder().c_str());
  std::string token;
  // token stays empty when token_create fails, so its result need not be checked here.
  token_create(token_path(), token);
  return token;
}

}  // namespace tavri::host
