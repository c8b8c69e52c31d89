/*
 * Finds the process that listens on a local TCP port and keeps a record of the port being served.
 * find_port_owner gathers the inodes of the listening sockets from the two /proc/net tables, then
 * walks the numbered entries of /proc until one holds a descriptor on such an inode.
 * running_server_port joins both halves: a recorded port counts only while another process listens
 * on it, so a record left behind by a server that died yields 0.
 */
#include "host/port_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/owners.h"
#include "host/app_paths.h"

namespace tavri::host {

namespace {

constexpr int kTcpListen = 0x0A;

// Inodes of the sockets listening on `port` in one /proc/net table.
void listening_inodes(const char* table, int port, std::set<unsigned long>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    // The port follows the last colon in hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (std::strtol(state.c_str(), nullptr, 16) != kTcpListen) continue;
    if (inode != 0) out.insert(inode);
  }
}

bool holds_socket(const std::string& pid, const std::set<unsigned long>& inodes) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  base::UniqueDir dir(opendir(fd_dir.c_str()));
  // The folder of another user's process, or of one that has just ended, cannot be opened; it
  // counts as not holding the socket.
  if (!dir) return false;
  while (struct dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    // readlink writes no terminator, so the zeroed buffer and the byte held back keep `target` a
    // valid string for sscanf.
    char target[64] = {};
    const std::string link = fd_dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) return true;
  }
  return false;
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The unit of a process from its cgroup path (".../app.slice/NAME.service").
std::string unit_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const size_t end = line.rfind(".service");
    if (end == std::string::npos) continue;
    const size_t begin = line.rfind('/', end);
    // The 8 is the length of ".service": "0::/user.slice/app.slice/tavri-server.service" gives
    // "tavri-server.service".
    return line.substr(begin == std::string::npos ? 0 : begin + 1,
                       end + 8 - (begin == std::string::npos ? 0 : begin + 1));
  }
  return std::string();
}

}  // namespace

PortOwner find_port_owner(int port) {
  PortOwner owner;
  std::set<unsigned long> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return owner;
  base::UniqueDir proc(opendir("/proc"));
  if (!proc) return owner;
  while (struct dirent* e = readdir(proc.get())) {
    const char* name = e->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    const std::string pid(name);
    // This process is passed over, so a server asking about its own port is not named as the
    // owner.
    if (static_cast<pid_t>(std::atoi(name)) == ::getpid()) continue;
    if (!holds_socket(pid, inodes)) continue;
    owner.pid = static_cast<pid_t>(std::atoi(name));
    owner.name = first_line("/proc/" + pid + "/comm");
    owner.unit = unit_of(pid);
    return owner;
  }
  return owner;
}

namespace {

std::string server_port_path() { return app_data_path("server-port.txt"); }

// A missing or empty file reads as an empty line, which atoi turns into 0, the same answer as for
// a number out of range.
int recorded_port() {
  const int port = std::atoi(first_line(server_port_path()).c_str());
  return port >= 1 && port <= 65535 ? port : 0;
}

}  // namespace

int record_server_port(int port) {
  if (port < 1 || port > 65535) return -1;
  return base::fs::write_file_atomic(server_port_path(), std::to_string(port) + "\n", 0644);
}

void clear_server_port(int port) {
  // Another server may have recorded its own port since; that record stays.
  if (recorded_port() == port) ::unlink(server_port_path().c_str());
}

int running_server_port() {
  const int port = recorded_port();
  return port != 0 && find_port_owner(port).pid != 0 ? port : 0;
}

}  // namespace tavri::host
