#pragma once
// The one start-up and shut-down sequence of both programs (the desktop
// window and tavri-server), and the hand-off of finished uploads to the
// thumbnail worker. UI (main) thread only.

#include <QThread>

#include <functional>

namespace tavri::host {

struct ServiceOptions {
  // TCP port; 0 or less means the default port 21575.
  int port = 0;
  // Called, about once a second, while this computer has no local address;
  // true keeps waiting, false gives up. Null waits without a word.
  std::function<bool()> keep_waiting_for_network;
  // Priority of the thumbnail worker thread.
  QThread::Priority worker_priority = QThread::InheritPriority;
  // Continue a move of the library cut short (host/library_move.h) before
  // anything is served, logging its progress. False: the caller has done so
  // (the desktop shows it in a window).
  bool continue_move = true;
  // False serves without the catalogue (every "fi" reads its file; no
  // digests, checks or history), for the benchmark's side-by-side rows.
  bool catalogue = true;
};

enum class ServiceStart {
  kStarted,       // listening, the scan and the worker are running
  kNoNetwork,     // keep_waiting_for_network gave up; nothing was started
  kListenFailed,  // the token is set but the server could not listen (logged)
  kPortInUse,     // another program holds the port
  kNoToken,       // token.txt can be neither read nor created; nothing was started
};

// In this order: waits for a local address, makes the application data
// folder, continues a move of the library cut short (continue_move), makes
// the album root's data folder, loads (or draws) the pairing token
// and sets it, opens the album root's catalogue (host/catalogue_service.h),
// starts the server (listener, accept thread, index scan) and
// starts the worker (stored files reach it through ServerProxy). The token
// is set before the listener opens, so no connection is ever checked against
// an empty token. A keep_waiting_for_network that answers false at once makes
// this a single try that never blocks (the desktop window retries from a
// timer). The caller tells the user of kNoToken and kPortInUse and ends
// (both programs exit with status 0 then).
ServiceStart start_services(const ServiceOptions& options);

// For a clean exit: stops the server (Server::stop; an unfinished upload is
// discarded) and the worker (its backlog is dropped), waiting at most
// `wait_ms` for the connections and the running conversions together, then
// calls `once_stopped` (when given: every upload has ended and told of it by
// then, so the backups in progress can be ended into the history), then
// closes the catalogue.
void stop_services(int wait_ms, const std::function<void()>& once_stopped = {});

}  // namespace tavri::host
