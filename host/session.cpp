#include "host/session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/bounded_copy.h"
#include "base/clock.h"
#include "base/crash.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/net.h"
#include "host/app_paths.h"
#include "host/library_move.h"
#include "host/live_settings.h"
#include "host/port_owner.h"
#include "protocol/connection.h"
#include "store/album_index.h"
#include "store/album_layout.h"

namespace tavri::host {

namespace {

constexpr int kDefaultPort = 21575;

// True when the data folder `data` holds an album of the user key `user`.
bool user_has_albums(const std::string& data, const std::string& user) {
  if (!store::is_valid_name(user.c_str())) return false;
  const std::string home = data + "/" + store::user_key(user.c_str());
  std::vector<std::string> access;
  if (base::fs::list_subfolders_under(data.c_str(), home.c_str(), access, false) != 0) return false;
  for (const std::string& a : access) {
    std::vector<std::string> albums;
    if (base::fs::list_subfolders_under(data.c_str(), (home + "/" + a).c_str(), albums, false) == 0 &&
        !albums.empty()) {
      return true;
    }
  }
  return false;
}

proto::ServerOptions server_options(const TestKnobs& knobs) {
  proto::ServerOptions o;
  o.limits = knobs.limits;
  o.queue.flush_on_connection = knobs.flush_on_connection;
  return o;
}

}  // namespace

// Connection events pass the counter first, which counts what each phone
// sends, on their way to the bridge.
Session::Session(SessionOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      media_(options_.knobs.media),
      context_(index_, media_, server_options(options_.knobs)),
      phones_(context_.peers()),
      counter_(phones_, &bridge_),
      listener_(context_, config_, token_, &counter_),
      worker_(media_),
      check_(media_),
      catalogue_(check_, index_, media_, context_),
      activity_(bridge_, nullptr,
                options_.knobs.backup_quiet_ms > 0 ? options_.knobs.backup_quiet_ms : BackupActivity::kQuietMs),
      copy_(config_),
      dest_keeper_(config_, [this] { return catalogue_.current(); }) {
  copy_.set_dest_gate(&dest_keeper_);
  config_.load_or_default(options_.library_read_only ? Config::Making::kNothing : Config::Making::kDataFolder);
  listener_.set_phone_book(&phones_);
  // The second copy reads the library's catalogue open now, takes its
  // confirmations again over the check's period, and tells what it finds on
  // this computer as the check's problems.
  CopyLibrary library;
  library.catalogue = [this] { return catalogue_.current(); };
  library.media = &media_;
  library.problem = [this](const store::Problem& p) {
    const std::shared_ptr<store::Catalogue> cat = catalogue_.current();
    check_.report(p, cat.get());
  };
  copy_.set_library(std::move(library));
  copy_.set_stall_ms(options_.knobs.copy_stall_ms);
  if (options_.knobs.copy_retry_ms > 0) copy_.set_retry_delays_ms({options_.knobs.copy_retry_ms});
  copy_.set_verify_period_ms(options_.knobs.check_period_ms >= 0 ? options_.knobs.check_period_ms
                                                                 : StoreCheck::period_of(config_.check_every_days()));
  library_poll_.setInterval(kLibraryPollMs);
  connect(&library_poll_, &QTimer::timeout, this, &Session::poll_library);
  // A disk unplugged while served: the first upload that would make a
  // folder finds the marker gone, and the library is then missing as at a
  // start without it (told, nothing made, polled until it is back).
  context_.set_library_gone_hook([this] {
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!library_problem_.empty()) return;
          catalogue_.stop();
          set_library_missing(true);
        },
        Qt::QueuedConnection);
  });
  settings_follow_.setInterval(kFollowMs);
  connect(&settings_follow_, &QTimer::timeout, this, &Session::take_up_settings);
  if (!options_.library_read_only) settle_configured_library();
  phones_.set_user_known([this](const std::string& user) { return user_has_albums(config_.data_folder(), user); });

  // After a stored upload: its thumbnail and its digest (on the
  // connection's thread), then the activity (on this thread, by signal).
  bridge_.set_stored_hook(
      [this](int conn, const char* user, const char* stored_path) { file_stored(conn, user, stored_path); });
  // A backup's end: into the history, then the second copy.
  connect(&activity_, &BackupActivity::backupEnded, this, [this](const BackupSummary& s) {
    catalogue_.record_backup(s);
    copy_.requestRun();
  });
}

Session::~Session() {
  stop();
  context_.queue().stop();
}

void Session::file_stored(int conn, const char* user, const char* stored_path) {
  worker_.add(stored_path);
  catalogue_.digest_upload(conn, user, stored_path);
}

ServiceStart Session::start() {
  if (started_) return ServiceStart::kStarted;
  while (base::net::local_ipv4() == 0) {
    if (options_.keep_waiting_for_network) {
      if (!options_.keep_waiting_for_network()) return ServiceStart::kNoNetwork;
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  base::crash::install_reporter();
  base::fs::make_folders(app_data_folder().c_str());
  if (options_.continue_move) continue_pending_move(*this, nullptr);
  settle_configured_library();

  refresh_local_ip();
  const std::string token = load_or_create_token();
  if (token.empty()) return ServiceStart::kNoToken;
  token_.set(token.c_str());

  const int port = options_.port > 0 ? options_.port : kDefaultPort;
  if (local_ip().empty()) return ServiceStart::kNoNetwork;
  // The socket is bound to every IPv4 address; the pairing code names one.
  base::log::debug("listen on: 0.0.0.0:%d (phones are told %s:%d)", port, local_ip().c_str(), port);

  // The catalogue opens before the listener, so the first "fi" can already
  // answer from it; its reconciliation with the disk runs in the background.
  start_catalogue();
  // Before the first connection: from now on uploads are made durable by
  // the queue's workers, not on their connection's thread.
  context_.queue().start();
  phones_.start(phones_path());
  if (listener_.start(port) != 0) {
    const bool in_use = listener_.port_in_use();
    listener_.stop(0);
    context_.queue().stop();
    phones_.stop();
    catalogue_.stop();
    return in_use ? ServiceStart::kPortInUse : ServiceStart::kListenFailed;
  }
  started_ = true;
  stopped_ = false;
  // A one-shot command (--add-phone, --pairing) tells phones this port.
  record_server_port(port);
  if (library_problem_.empty()) scan_in_background(root(), true);
  worker_.start();
  settings_stamp_ = file_stamp(app_data_path("cfg.txt"));
  write_settings_ack(config_.live(), config_.live(), std::string());
  settings_follow_.start();
  // The second copy: once now, then after every ended backup.
  if (copy_.configured()) QTimer::singleShot(0, &copy_, &SecondCopy::requestRun);
  return ServiceStart::kStarted;
}

int Session::stop(int wait_ms) {
  // No copy starts for the backups that end below; a running one (a "Copy
  // now" before the services ran too) ends cleanly.
  copy_.stop(wait_ms);
  library_poll_.stop();
  settings_follow_.stop();
  if (!started_) return 0;
  remove_settings_ack();
  // The worker drops its backlog first, so that its running conversions end
  // while the connections do; the waits share the one time budget.
  const int64_t deadline = base::clock::mono_ms() + wait_ms;
  worker_.request_stop();
  const int rc = listener_.stop(wait_ms);
  clear_server_port(listener_.port());
  // Files the ended connections handed over are still made durable (and
  // reported) before the program goes.
  context_.queue().stop();
  phones_.stop();
  worker_.stop(static_cast<int>(std::max<int64_t>(0, deadline - base::clock::mono_ms())));
  join_scans();
  // Every upload has ended and told of it: the events are taken in, so that
  // every stored file counts in its backup, and the backups in progress end
  // into the history before the catalogue closes.
  QCoreApplication::sendPostedEvents(&activity_);
  activity_.finish_all();
  catalogue_.stop();
  started_ = false;
  stopped_ = true;
  return rc;
}

void Session::scan_in_background(const std::string& root, bool tell) {
  std::lock_guard<std::mutex> g(scans_lock_);
  std::shared_ptr<store::Catalogue> cat = catalogue_.current();
  scans_.emplace_back([this, root, tell, cat] {
    store::scan_root(index_, media_, cat.get(), root);
    if (tell) emit scanFinished();
  });
}

void Session::join_scans() {
  std::vector<std::thread> scans;
  {
    std::lock_guard<std::mutex> g(scans_lock_);
    scans.swap(scans_);
  }
  for (std::thread& t : scans) t.join();
}

std::string Session::local_ip() {
  std::lock_guard<std::mutex> g(ip_lock_);
  return local_ip_;
}

std::string Session::local_address() { return local_ip() + ":" + std::to_string(port()); }

bool Session::refresh_local_ip() {
  char text[16] = {};
  const uint32_t ip = base::net::local_ipv4();
  if (ip == 0 || base::net::format_ipv4(ip, text, sizeof text) != 0) text[0] = '\0';
  std::lock_guard<std::mutex> g(ip_lock_);
  if (local_ip_ == text) return false;
  local_ip_ = text;
  return true;
}

std::string Session::reset_pairing() {
  const std::string old = token_.get();
  const std::string token = replace_token();
  if (token.empty()) return token;
  // A phone still presenting the replaced code is a known phone, not a guesser.
  remember_old_shared(phones_path(), old);
  token_.set(token.c_str());
  context_.peers().forget_all();
  // A connection takes the token when it is accepted: every one still open
  // began before the line above and is ended here.
  listener_.end_all_connections();
  return token;
}

int Session::check_root(const std::string& root, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return -1;
  };
  if (root.empty() || root[0] != '/') return fail("not an absolute path");
  const std::string data = store::data_folder_of(root);
  // Leave room below the data folder for user, access, album, raw and a name.
  if (data.size() > 160) return fail("the path is too long");
  base::fs::make_folders(root.c_str());
  Config::make_data_folder(root);
  struct stat st;
  if (base::fs::stat_path(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(std::strerror(errno));
  if (::access(data.c_str(), W_OK | X_OK) != 0) return fail(std::strerror(errno));
  return 0;
}

int Session::change_root(const std::string& root, std::string* error) {
  if (root == config_.root() && !library_problem_.empty()) return 0;
  if (check_root(root, error) != 0) return -1;
  const std::string current = library_id_.empty() ? config_.library_id() : library_id_;
  const LibraryLookup lookup = look_at_library(root, current, LookFor::kChosenRoot);
  if (settle_library(root, lookup, error) != 0) return -1;
  if (lookup.id != current && !current.empty()) {
    base::log::info("album folder %s holds another library: serving it with its own catalogue", root.c_str());
  }
  config_.set_root(root.c_str());
  library_id_ = lookup.id;
  config_.set_library_id(lookup.id);
  set_library_missing(false);
  if (started_) {
    // The catalogue follows the library: each has its own
    // (catalogue-<library id>.sqlite), so "fi" and the history answer for
    // the files being served and two libraries never mix.
    restart_catalogue();
    scan_in_background(root, false);
  }
  return 0;
}

LibraryLookup Session::library_for_command() {
  const std::string root = config_.root();
  LibraryLookup lookup = look_at_library(root, config_.library_id(), LookFor::kStart);
  if (lookup.state == LibraryLookup::State::kMissing || !base::fs::is_folder(data_folder().c_str())) return lookup;
  std::string why;
  if (settle_library(root, lookup, &why) != 0) {
    base::log::warning("library of %s: %s", root.c_str(), why.c_str());
  } else {
    config_.set_library_id(lookup.id);
  }
  return lookup;
}

bool Session::settle_configured_library() {
  const std::string root = config_.root();
  const LibraryLookup lookup = look_at_library(root, config_.library_id(), LookFor::kStart);
  if (lookup.state == LibraryLookup::State::kMissing) {
    set_library_missing(true);
    return false;
  }
  std::string why;
  if (settle_library(root, lookup, &why) != 0) base::log::warning("library of %s: %s", root.c_str(), why.c_str());
  if (lookup.state == LibraryLookup::State::kAdopt) {
    base::log::info("library of %s: adopted as library %s", root.c_str(), lookup.id.c_str());
  }
  library_id_ = lookup.id;
  config_.set_library_id(lookup.id);
  set_library_missing(false);
  return true;
}

void Session::set_library_missing(bool missing) {
  const std::string text = missing ? missing_library_text(config_.root()) : std::string();
  if (text == library_problem_) return;
  const bool was_missing = !library_problem_.empty();
  library_problem_ = text;
  context_.set_store_writable(!missing);
  if (missing) {
    library_id_.clear();
    base::log::warning("%s", text.c_str());
    library_poll_.start();
  } else {
    library_poll_.stop();
    if (was_missing) base::log::info("The album folder %s is back", config_.root().c_str());
  }
  emit libraryProblemChanged(QString::fromStdString(text));
}

void Session::poll_library() {
  if (library_problem_.empty()) {
    library_poll_.stop();
    return;
  }
  if (!settle_configured_library() || !started_) return;
  start_catalogue();
  scan_in_background(root(), true);
}

int64_t Session::check_period_ms() {
  if (options_.knobs.check_period_ms >= 0) return options_.knobs.check_period_ms;
  const int64_t day = options_.knobs.check_day_ms > 0 ? options_.knobs.check_day_ms : StoreCheck::kDayMs;
  return StoreCheck::period_of(config_.check_every_days(), day);
}

void Session::start_catalogue() {
  if (options_.knobs.no_catalogue || !library_problem_.empty() || library_id_.empty()) return;
  catalogue_.start(library_id_, root(), data_folder(), check_period_ms(),
                   [this] { return listener_.requests_in_progress() > 0; });
  copy_.take_up_state();
}

void Session::take_up_settings() {
  if (!started_) return;
  const std::string path = app_data_path("cfg.txt");
  const std::string stamp = file_stamp(path);
  if (stamp == settings_stamp_) return;
  settings_stamp_ = stamp;
  Config disk;
  if (disk.load() != 0) return;
  const Config::Live was = config_.live();
  const Config::Live want = disk.live();
  std::string problem;
  // Before the root: change_root saves cfg.txt with what this program holds.
  config_.take_up(disk);
  if (want.check_every_days != was.check_every_days) {
    check_.set_period(check_period_ms());
    if (want.check_every_days == 0) {
      base::log::info("Scheduled check: off");
    } else {
      base::log::info("Scheduled check: each stored file every %d days", want.check_every_days);
    }
  }
  if (want.copy_to != was.copy_to) {
    base::log::info("Second copy: to %s", want.copy_to.empty() ? "none" : want.copy_to.c_str());
    copy_.requestRun();
  }
  if (want.root != was.root) {
    std::string why;
    if (change_root(want.root, &why) != 0) {
      problem = "cannot use the album root " + want.root + ": " + why;
      base::log::warning("%s", problem.c_str());
      // The root served stays; cfg.txt says so again.
      config_.save();
    } else {
      base::log::info("album root: %s", want.root.c_str());
    }
  }
  settings_stamp_ = file_stamp(path);
  write_settings_ack(config_.live(), want, problem);
}

void Session::restart_catalogue() {
  if (started_) start_catalogue();
}

void Session::rescan_root() {
  if (started_) scan_in_background(root(), false);
}

void Session::show_message(const std::string& text) {
  if (options_.message_hook) {
    options_.message_hook(text);
  } else {
    base::log::warning("%s", text.c_str());
  }
}

}  // namespace tavri::host
