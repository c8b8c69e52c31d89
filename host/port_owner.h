#pragma once
// Who listens on a local TCP port: found through /proc (the socket's inode in
// /proc/net/tcp and tcp6, then the process holding a descriptor on it). Only
// processes of this user can be seen, which is where a tavri-server of this
// user runs, by hand or as its systemd user service.

#include <sys/types.h>

#include <string>

namespace tavri::host {

struct PortOwner {
  pid_t pid = 0;     // 0 when no visible process holds the port
  std::string name;  // its /proc/PID/comm
  std::string unit;  // its systemd unit ("tavri-server.service"), or empty
};

// The process listening on `port` (any address). pid 0 when none was found.
PortOwner find_port_owner(int port);

}  // namespace tavri::host
