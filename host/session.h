#pragma once
// The running program, put together once. Each program's main makes one
// Session, starts it, hands it (or the part a piece needs) by reference to
// what uses it, and stops it before it returns. The Session owns every
// service, makes them in order, wires each flow between them in one place
// and takes them down in the reverse order:
//
//   upload stored   -> album index (by the durability queue), thumbnail,
//                      digest in the catalogue, backup activity
//   backup ended    -> the catalogue's history, the second copy
//   stop            -> refuse new connections, end and join every
//                      connection thread, finish the durability queue, stop
//                      the check, the copy and the thumbnail worker, end the
//                      backups in progress into the history, close the
//                      catalogue
//
// Made, started, stopped and destroyed on the user-interface thread; the
// methods say which others may call them.

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/backup_activity.h"
#include "host/catalogue_service.h"
#include "host/config.h"
#include "host/copy_dest.h"
#include "host/event_bridge.h"
#include "host/library_identity.h"
#include "host/listener.h"
#include "host/pairing_token.h"
#include "host/phone_book.h"
#include "host/phone_counter.h"
#include "host/second_copy.h"
#include "host/store_check.h"
#include "host/test_knobs.h"
#include "host/thumbnail_worker.h"
#include "media/media_tools.h"
#include "protocol/server_context.h"
#include "store/album_index.h"

namespace tavri::host {

struct SessionOptions {
  // TCP port; 0 or less means the default port 21575.
  int port = 0;
  // Called, about once a second, while this computer has no local address;
  // true keeps waiting, false gives up. Null waits without a word.
  std::function<bool()> keep_waiting_for_network;
  // Continue a move of the library cut short (host/library_move.h) before
  // anything is served, logging its progress. False: the caller has done so
  // (the desktop shows it in a window).
  bool continue_move = true;
  // How a message for the user is shown (a message box on the desktop;
  // standard error in tavri-server). Null: standard error.
  std::function<void(const std::string&)> message_hook;
  // The switches of tests and benchmarks, read once by the main.
  TestKnobs knobs;
  // True: the constructor writes nothing for the album root (no data folder,
  // no cfg.txt: Config::Making::kNothing), for a one-shot command that only
  // reads the library. start() still makes what it needs.
  bool library_read_only = false;
};

enum class ServiceStart {
  kStarted,       // listening, the scan and the worker are running
  kNoNetwork,     // keep_waiting_for_network gave up; nothing was started
  kListenFailed,  // the token is set but the server could not listen (logged)
  kPortInUse,     // another program holds the port
  kNoToken,       // token.txt can be neither read nor created; nothing was started
};

class Session : public QObject {
  Q_OBJECT
 public:
  // Loads cfg.txt (or takes the default root) and makes every part; starts
  // nothing. Unless library_read_only, the configured root's library is
  // settled as start() does (host/library_identity.h): made when there is
  // none, an older one adopted; a library that is not there is left alone.
  explicit Session(SessionOptions options = SessionOptions(), QObject* parent = nullptr);
  // stop(), when it has not run.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // In this order: waits for a local address, makes the application data
  // folder, continues a move of the library cut short (continue_move),
  // settles the album root's library (its data folder and marker made for a
  // new one, an older one adopted), loads (or draws) the pairing token, opens
  // the library's catalogue and loads the index from it, starts the
  // durability queue, the phone codes' watch, the listener with its accept
  // thread, the index scan, and the thumbnail worker; a second copy, when one
  // is configured, runs from the event loop. When the root's library is not
  // there (library_problem()), nothing is made for it, no catalogue opens and
  // no scan runs: the server listens and refuses uploads, and the root is
  // looked at every kLibraryPollMs from the event loop until the library is
  // back; then its catalogue opens, the scan runs and uploads are taken.
  // From then until stop, cfg.txt is followed (take_up_settings, every
  // kFollowMs of host/live_settings.h). The token is set before
  // the listener opens, so no connection is ever checked against an empty
  // token. A keep_waiting_for_network that answers false at once makes this a
  // single try that never blocks (the desktop retries from a timer); after
  // kNoNetwork, kPortInUse or kListenFailed it may be called again. The
  // caller tells the user of kNoToken and kPortInUse.
  ServiceStart start();

  // The stop of a clean exit, in the order the header names, within
  // `wait_ms` for the connections and the running conversions together: an
  // unfinished upload is discarded, every connection thread is joined before
  // it returns, every upload handed to the durability queue is durable (or
  // failed) and told of, the backups in progress are ended into the
  // history. Safe to call twice and without a start. 0 when every connection
  // ended within `wait_ms`, else -1 (their threads are joined all the same,
  // once they end).
  int stop(int wait_ms = kStopWaitMs);
  static constexpr int kStopWaitMs = 3000;

  bool started() const { return started_; }

  // -- the library -----------------------------------------------------------
  // The id of the library being served; empty while it is not there.
  std::string library_id() const { return library_id_; }
  // "The album folder <root> is not there (is the disk connected?)" while
  // the configured root's library is not there; empty otherwise. UI thread.
  std::string library_problem() const { return library_problem_; }
  // The configured root's library, for a one-shot command: looked at as the
  // start does and settled when its data folder is there (an older library
  // adopted, a marker written, the id recorded in cfg.txt); nothing is made
  // for a kMissing one or one without a data folder.
  LibraryLookup library_for_command();
  static constexpr int kLibraryPollMs = 2000;

  // -- the parts, for the pieces that present or drive them --------------
  Config& config() { return config_; }
  PairingToken& token() { return token_; }
  PhoneBook& phones() { return phones_; }
  Listener& listener() { return listener_; }
  EventBridge& events() { return bridge_; }
  store::AlbumIndex& index() { return index_; }
  media::MediaTools& media() { return media_; }
  proto::ServerContext& context() { return context_; }
  ThumbnailWorker& thumbnails() { return worker_; }
  CatalogueService& catalogue() { return catalogue_; }
  StoreCheck& check() { return check_; }
  BackupActivity& activity() { return activity_; }
  SecondCopy& second_copy() { return copy_; }
  const TestKnobs& knobs() const { return options_.knobs; }

  // -- the album root ------------------------------------------------------
  std::string root() { return config_.root(); }
  // root() + "/kelpbox_data".
  std::string data_folder() { return config_.data_folder(); }
  // The checks of change_root alone (the folder and its data folder are made
  // when missing); nothing else changes. 0, or -1 with the reason in *error.
  int check_root(const std::string& root, std::string* error);
  // The album root change of the settings panel and of tavri-server --root:
  // check_root, then the library of the new root (LookFor::kChosenRoot): a
  // data folder with another library's marker opens that library (its own
  // catalogue, made and reconciled from the disk when this computer has
  // none), one without a marker becomes a folder of the library served now
  // (its marker written). Then Config::set_root and the library's id
  // (cfg.txt saved; the next accepted connection uses it) and, while the
  // services run, that library's catalogue in place of the old one and a scan
  // of the new root into the album index. The configured root itself while
  // its library is not there changes nothing (the poll takes it up). 0, or
  // -1 with the reason in *error (the root is then unchanged).
  int change_root(const std::string& root, std::string* error);

  // Takes up what another program or a one-shot command changed in cfg.txt
  // since it was last read: the second copy's DEST and limit (a changed DEST
  // starts a copy there, or ends the "not set" state), the check period
  // (StoreCheck::set_period) and the album root (change_root), then
  // acknowledges in settings-applied.json what it runs with. Nothing when the
  // file has not changed. From the event loop while the services run; UI
  // thread.
  void take_up_settings();

  // Opens the current root's catalogue again, while the services run (after
  // a library move that failed had stopped it).
  void restart_catalogue();
  // Brings the album index up to date with the current root's disk in the
  // background (after a library move that failed midway: files that left
  // are marked gone, so that counts and the grid agree). Nothing unless the
  // services run.
  void rescan_root();

  // -- pairing and the network ---------------------------------------------
  // A new pairing code while running: draws and saves a new token, makes it
  // the one every connection is checked against, forgets the addresses
  // trusted for plain GET, and ends every open connection (an unfinished
  // upload is discarded). The new token, or empty (nothing changed) when
  // token.txt cannot be written.
  std::string reset_pairing();
  // Reads this computer's local IPv4 address again (the pairing address
  // follows it). True when it changed. Any thread.
  bool refresh_local_ip();
  // Empty while there is none. Any thread.
  std::string local_ip();
  // "IP:PORT" of the pairing payload. Any thread.
  std::string local_address();
  int port() const { return listener_.port(); }

  // Pausing: Listener::set_paused. Any thread.
  void set_paused(bool paused) { listener_.set_paused(paused); }
  bool paused() { return listener_.paused(); }
  uint64_t refused_while_paused() const { return listener_.refused_while_paused(); }

  // Shows `text` through the message hook.
  void show_message(const std::string& text);
  void set_message_hook(std::function<void(const std::string&)> hook) { options_.message_hook = std::move(hook); }

 signals:
  // The start-up index scan of a root has ended. Emitted on the scan's
  // thread: receivers of other threads get it queued.
  void scanFinished();
  // library_problem() changed: its text, or empty when the library is back
  // (or another root is served). UI thread.
  void libraryProblemChanged(const QString& text);

 private:
  // After a stored upload, on the connection's thread: its thumbnail and its
  // digest are queued.
  void file_stored(int conn, const char* user, const char* stored_path);
  // Scans `root` into the index on a thread of the session's, joined at stop.
  void scan_in_background(const std::string& root, bool tell);
  void join_scans();
  // The scheduled check's period: the knobs' or the configured days.
  int64_t check_period_ms();
  // Opens the library's catalogue, unless the knobs say to serve without one
  // or the library is not there.
  void start_catalogue();
  // Looks at the configured root (LookFor::kStart) and settles its library
  // when it may be served: library_id_ set, cfg.txt records it. Else the
  // library is not there (set_library_missing). True when it is served.
  bool settle_configured_library();
  // Enters or leaves the state of a library that is not there: the problem
  // logged and told, uploads refused, the poll running.
  void set_library_missing(bool missing);
  // The poll while the library is not there: once it is back, its
  // catalogue, the scan, uploads.
  void poll_library();

  SessionOptions options_;
  Config config_;
  PairingToken token_;
  EventBridge bridge_;
  store::AlbumIndex index_;
  media::MediaTools media_;
  // What every connection shares; its durability queue is finished by
  // stop() (and the destructor), before the events its workers tell go.
  proto::ServerContext context_;
  PhoneBook phones_;
  PhoneUploadCounter counter_;
  Listener listener_;
  ThumbnailWorker worker_;
  StoreCheck check_;
  CatalogueService catalogue_;
  BackupActivity activity_;
  SecondCopy copy_;
  DestKeeper dest_keeper_;

  std::mutex ip_lock_;
  std::string local_ip_;
  std::mutex scans_lock_;
  std::vector<std::thread> scans_;
  bool started_ = false;
  bool stopped_ = false;
  std::string library_id_;
  std::string library_problem_;
  QTimer library_poll_;
  QTimer settings_follow_;
  std::string settings_stamp_;  // of cfg.txt when it was last taken up
};

}  // namespace tavri::host
