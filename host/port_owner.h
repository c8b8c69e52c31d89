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

// The serving program's port, recorded in server-port.txt in the
// application data folder while it listens, so that a one-shot command
// (tavri-server --add-phone, --pairing) tells phones the port of the server
// that runs. record_server_port: 0, or -1 when the file cannot be written.
// clear_server_port removes the record when it names `port`.
int record_server_port(int port);
void clear_server_port(int port);
// The recorded port when a process of this user (not this one) listens on
// it now; 0 when nothing is recorded or the recorded server has gone.
int running_server_port();

}  // namespace tavri::host
