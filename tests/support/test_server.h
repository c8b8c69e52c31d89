#pragma once
// What one server shares, made for one unit test: its own album index,
// media services and protocol context, so that no test reaches another's
// state. Destroyed in reverse order: the context (its durability queue
// finishes) before the index it records into.

#include "media/media_tools.h"
#include "protocol/server_context.h"
#include "store/album_index.h"

namespace tavri {

struct TestServer {
  explicit TestServer(const proto::ServerOptions& options = proto::ServerOptions()) : context(index, media, options) {}
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  store::AlbumIndex index;
  media::MediaTools media;
  proto::ServerContext context;
};

}  // namespace tavri
