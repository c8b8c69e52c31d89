#pragma once
// The one start-up and shut-down sequence of both programs (the desktop
// window and tavri-server), and the hand-off of finished uploads to the
// thumbnail worker. UI (main) thread only.

#include <QThread>

#include <functional>

struct ServiceOptions {
  // TCP port; 0 or less means the default port 21575.
  int port = 0;
  // Called, about once a second, while this computer has no local address;
  // true keeps waiting, false gives up. Null waits without a word.
  std::function<bool()> keep_waiting_for_network;
  // Priority of the thumbnail worker thread.
  QThread::Priority worker_priority = QThread::InheritPriority;
};

enum class ServiceStart {
  kStarted,       // listening, the scan and the worker are running
  kNoNetwork,     // keep_waiting_for_network gave up; nothing was started
  kListenFailed,  // the token is set but the server could not listen (logged)
  kPortInUse,     // only with Server::SetExitOnPortInUse(false): the port is taken
};

// In this order: waits for a local address, makes the application data
// folder and the album root's data folder, loads (or draws) the pairing token
// and sets it, starts the server (listener, accept thread, index scan), hands
// finished uploads to the worker (services_connect_worker) and starts the
// worker. The token is set before the listener opens, so no connection is
// ever checked against an empty token. A keep_waiting_for_network that
// answers false at once makes this a single try that never blocks (the
// desktop window retries from a timer). A token that can be neither read nor
// created, or a port already in use, is shown through the server's message
// hook and ends the process with status 0 (as both programs always did).
ServiceStart start_services(const ServiceOptions& options);

// Connects ServerProxy::signal_put_file_finish to the thumbnail worker, once
// however often it is called; every stored file is queued for its thumbnail.
void services_connect_worker();

// For a clean exit: stops the server (Server::Stop with `wait_ms`; an
// unfinished upload is discarded) and then the worker.
void stop_services(int wait_ms);
