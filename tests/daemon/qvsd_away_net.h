// Addresses of the machine outside the loopback network, for the tests of what the service
// gives connections from many addresses: the service counts a connection from the machine itself
// (the loopback network, an address of one of its interfaces) by its local account, so such
// tests connect from 10.a.b.c instead. The test process moves into a network namespace of its
// own, whose loopback interface is up and answers for every address of 10.0.0.0/8 (a local
// route, which makes none of them an address of an interface) and holds one of them,
// kAwayOwnAddr, as an address of its own (the machine's other address, as another interface's
// would be): what the test starts afterwards (the daemon, the peers) is in it too, and its
// traffic never leaves the namespace. A process that is not root makes a user namespace for it
// first, where the kernel lets it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/fs_fixture.h"

namespace qv_test {

// The address of the namespace's loopback interface beside the loopback network's.
inline constexpr const char* kAwayOwnAddr = "10.255.0.1";

namespace away_detail {

inline bool write_proc(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

inline bool enter() {
  if (unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 ||
        !write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return false;
    }
  }
  for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(ip, X_OK) != 0) continue;
    int st = -1;
    (void)run_capture({ip, "link", "set", "lo", "up"}, &st);
    if (st != 0) return false;
    (void)run_capture({ip, "route", "add", "local", "10.0.0.0/8", "dev", "lo"}, &st);
    if (st != 0) return false;
    (void)run_capture({ip, "addr", "add", std::string(kAwayOwnAddr) + "/32", "dev", "lo"}, &st);
    return st == 0;
  }
  return false;
}

}  // namespace away_detail

// Moves the test process into the namespace (once; later calls answer the first): true when
// addresses of 10.0.0.0/8 can be bound and reached there. Call it before anything the test
// starts (the daemon included), from the thread that starts it.
inline bool away_net() {
  static const bool ready = away_detail::enter();
  return ready;
}

}  // namespace qv_test

// Skips the test where the namespace cannot be made.
#define QV_SKIP_WITHOUT_AWAY_NET()                                                    \
  if (!::qv_test::away_net()) GTEST_SKIP() << "no network namespace of the test's own " \
                                              "with addresses outside the loopback network"
