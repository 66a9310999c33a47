// Loopback ports for the servers tests start, and whether one listens. A port the system hands
// out for a bind to port 0 comes from its ephemeral range, the same range every outgoing
// connection takes its own end from: between the pick and the server's bind, any connection on
// the machine can take it (a daemon then fails with "Address already in use"). So ports are
// picked below that range, and each pick is claimed in a small file per port
// (/tmp/qv_test_ports.UID/PORT, holding the pid of the process that claimed it): tests running
// side by side, and several runs of the suite on one machine, never get the same port while
// the process that claimed it lives.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv_test {

namespace ports_detail {

// 127.0.0.1:port.
inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port the system picks for a bind to port 0 (the fallback), or 0.
inline int system_port(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// True when a socket of the type binds to 127.0.0.1:port now.
inline bool binds(int port, int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = loopback(port);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The ports picked from: [*lo, *hi), up to 16384 ports just below the ephemeral range, or above
// it when too few lie below. False when neither side has room.
inline bool pool(int* lo, int* hi) {
  int e_lo = 32768, e_hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(f, "%d %d", &e_lo, &e_hi) != 2) e_lo = 32768, e_hi = 60999;
    std::fclose(f);
  }
  constexpr int kLowest = 10000, kMost = 16384, kLeast = 2048;
  if (e_lo - kLowest >= kLeast) {
    *hi = e_lo;
    *lo = e_lo - kMost > kLowest ? e_lo - kMost : kLowest;
    return true;
  }
  if (65536 - (e_hi + 1) >= kLeast) {
    *lo = e_hi + 1;
    *hi = *lo + kMost < 65536 ? *lo + kMost : 65536;
    return true;
  }
  return false;
}

// Claims port for this process: true when its file was free (none, empty, or naming a process
// that has ended) and now names this process. The file is locked while it is read and written.
inline bool claim(const std::string& dir, int port) {
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool mine = false;
  if (flock(fd, LOCK_EX) == 0) {
    char buf[32] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    const long owner = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    const bool owner_lives =
        owner > 0 && (owner == getpid() || kill(static_cast<pid_t>(owner), 0) == 0 ||
                      errno == EPERM);
    if (!owner_lives) {
      const std::string me = std::to_string(getpid()) + "\n";
      mine = ftruncate(fd, 0) == 0 &&
             pwrite(fd, me.data(), me.size(), 0) == static_cast<ssize_t>(me.size());
    }
  }
  close(fd);  // ends the lock
  return mine;
}

}  // namespace ports_detail

// A loopback port nobody listens on now, below the ephemeral range and claimed for this
// process (SOCK_STREAM or SOCK_DGRAM); the system's pick when no such port is to be had.
inline int free_port(int type = SOCK_STREAM) {
  int lo = 0, hi = 0;
  const std::string dir = "/tmp/qv_test_ports." + std::to_string(geteuid());
  struct stat st {};
  if (!ports_detail::pool(&lo, &hi) || (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ||
      lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return ports_detail::system_port(type);
  }
  // Processes start at different places of the pool, so they seldom look at the same files.
  static std::atomic<unsigned> calls{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const unsigned span = static_cast<unsigned>(hi - lo);
  const unsigned start =
      static_cast<unsigned>(getpid()) * 2654435761u + static_cast<unsigned>(now) + calls++ * 7919u;
  for (unsigned i = 0; i < span && i < 4096; ++i) {
    const int port = lo + static_cast<int>((start + i) % span);
    if (ports_detail::claim(dir, port) && ports_detail::binds(port, type)) return port;
  }
  return ports_detail::system_port(type);
}

// True when something accepts connections on the loopback port.
inline bool port_listens(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = ports_detail::loopback(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace qv_test
