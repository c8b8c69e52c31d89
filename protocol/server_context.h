#pragma once
// What every connection of one server shares: the album index and the media
// services it answers from, the limits, the sign-in slowdown, the addresses
// trusted for plain GET, the log-line tables, the durability queue, the
// catalogue being served and the protocol's constants. One per server, made
// by whoever puts the server together (the host), before its listener starts,
// and outliving every connection served with it; each Connection points to it
// (Connection::server) and every handler reaches what it needs through it.
// Nothing of it is process-wide: two contexts are two independent servers.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "protocol/command_table.h"
#include "protocol/conn_limits.h"
#include "protocol/durable_queue.h"
#include "protocol/left_out_log.h"
#include "protocol/peer_lines.h"
#include "protocol/peer_trust.h"
#include "protocol/sign_in_guard.h"

namespace tavri::media {
class MediaTools;
}

namespace tavri::store {
class AlbumIndex;
class Catalogue;
}  // namespace tavri::store

namespace tavri::proto {

// The protocol version the sign-in answer reports ("ver").
constexpr const char* kProtocolVersion = "1.0.0";
// The platform the sign-in answer reports ("dev"): "mac", which the phone app reads.
constexpr const char* kPlatform = "mac";

struct ServerOptions {
  Limits limits;
  DurableQueueOptions queue;
  // False: upload bodies never go by splice(2), always through the receive
  // buffer (the way a socket or file that takes no splice goes), so that
  // tests reach that path where splice works.
  bool splice_bodies = true;
  // False: a download or an album icon whose thumbnail is missing is
  // answered as today without one being made (the fuzz targets run no
  // ffmpeg).
  bool make_thumbnails = true;
};

class ServerContext {
 public:
  // `index` and `media` outlive the context.
  ServerContext(store::AlbumIndex& index, media::MediaTools& media, const ServerOptions& options = ServerOptions());
  // Finishes the durability queue (every file handed over is durable or
  // failed) and joins its workers. REQUIRES: no connection served with this
  // context runs any more.
  ~ServerContext() = default;
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  store::AlbumIndex& index() { return index_; }
  media::MediaTools& media() { return media_; }

  // The limits in force. Any thread.
  const Limits& limits() const { return limits_; }
  // Replaces the limits. REQUIRES: no connection or token check of this
  // context runs (before the listener starts).
  void set_limits(const Limits& limits) { limits_ = limits; }

  bool splice_bodies() const { return splice_bodies_; }

  // Makes the `media::kThumbWidth` thumbnail `dst` of `src` now, for a
  // download or an album icon whose thumbnail is missing: 0, else non-zero
  // (and always non-zero when the options turned this off). Any thread.
  int make_thumbnail(const char* src, const char* dst);

  SignInGuard& sign_in() { return sign_in_; }
  PeerTrust& peers() { return peers_; }
  // Refused plain GETs: one line per address and log interval.
  PeerLines& refused_gets() { return refused_gets_; }
  LeftOutLog& left_out() { return left_out_; }
  DurableQueue& queue() { return queue_; }

  // The catalogue of the album root being served, or null; "fi" answers from
  // it only for connections of its data folder. The host switches it on a
  // change of root. Any thread.
  std::shared_ptr<store::Catalogue> catalogue() const;
  void set_catalogue(std::shared_ptr<store::Catalogue> catalogue);

  // While false, a request that would write into the store (an upload,
  // "mkdir") is refused before anything is made: the library of the album
  // root is not there (a disk that is away). True at first. Any thread.
  void set_store_writable(bool writable);
  bool store_writable() const { return store_writable_.load(); }
  // True for the first refusal since the store became unwritable, so that
  // it is logged once. Any thread.
  bool first_refusal() { return !refusal_told_.exchange(true); }
  // Before a request makes folders below the data folder `data_dir`: true
  // when the library is there (its marker, store/library_marker.h), or when
  // no guard is set. A library gone while served (its disk unplugged) makes
  // the store unwritable and calls the guard's hook once, so that nothing
  // is made in the folder the disk leaves behind. Any thread.
  bool library_there(const char* data_dir);
  // The hook library_there calls, on the connection's thread, when the
  // marker is gone; set by the host before serving. Null: no marker is
  // looked for (a bare store, as the protocol tests use).
  void set_library_gone_hook(std::function<void()> hook);

  const char* version() const { return kProtocolVersion; }
  const char* platform() const { return kPlatform; }

  // The handler of a request code for connections of this context: the one
  // set_handler installed, else the command table's (find_handler); null
  // when there is none. Any thread.
  Handler handler(Command code) const;
  // Makes `h` the handler of `code` for this context, ahead of the table;
  // null removes it. For tests that drive the request loop with handlers of
  // their own. REQUIRES: no connection of this context runs.
  void set_handler(Command code, Handler h);

 private:
  static constexpr int kCodes = static_cast<int>(Command::kGet) + 1;

  store::AlbumIndex& index_;
  media::MediaTools& media_;
  Limits limits_;
  const bool splice_bodies_;
  const bool make_thumbnails_;
  SignInGuard sign_in_;
  PeerTrust peers_;
  PeerLines refused_gets_;
  LeftOutLog left_out_;
  mutable std::mutex catalogue_lock_;
  std::shared_ptr<store::Catalogue> catalogue_;
  Handler handlers_[kCodes] = {};
  std::atomic<bool> store_writable_{true};
  std::atomic<bool> refusal_told_{false};
  mutable std::mutex gone_lock_;
  std::function<void()> library_gone_;
  DurableQueue queue_;  // last: its workers go first
};

}  // namespace tavri::proto
