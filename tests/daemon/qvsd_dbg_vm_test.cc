// The TCP debug shell of a real qvsd on Debian 12's own kernel, booted in an emulated machine
// (support/md_vm.h): the kernel whose socket tables list a socket no process holds, whatever its
// state, with uid 0, root's. scripts/md_vm/dbg_shell_attack.sh runs the daemon there twice, once
// finding socket owners in /proc/net/tcp and once through socket diagnostics, which the daemon's
// first query loads as on a host. In each round the local account nobody connects again and
// again, sends a command that writes the uid it runs as, then more bytes than the daemon has room
// for, and closes at once: its socket lives on, closing behind the unsent bytes, with no owner.
// The controls keep their sockets open: nobody is refused, root is served, over a raw connection
// and through "-e"; and root's "-e" sends nothing to a port nobody took first and whose
// connection waits in the queue, which that kernel lists for root too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "daemon/qvsd_owner_vm.h"
#include "support/md_vm.h"

namespace {

using qv_test::md_vm_facts;
using qv_test::md_vm_one;

TEST(DebugShellVm, ConnectionsClosedBehindUnsentBytesNeverRunAsRoot) {
  const std::string why = qv_test::md_vm_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  std::map<std::string, md_vm_facts> rounds;
  std::string log;
  qv_test::md_vm_owner_rounds("dbg_shell_attack.sh", "dbg_shell_peer.c", &rounds, &log);
  if (HasFatalFailure()) return;
  for (const char* round : {"tables", "diag"}) {
    SCOPED_TRACE(round);
    const md_vm_facts& f = rounds.at(round);
    const int tries = std::stoi(md_vm_one(f, "tries"));
    EXPECT_EQ(tries, std::stoi(md_vm_one(f, "handled"))) << log;
    const std::vector<std::string> none;
    const std::vector<std::string>& ran = f.count("ran_as") != 0 ? f.at("ran_as") : none;
    EXPECT_TRUE(ran.empty()) << ran.size() << " commands of the attack ran, as uid " << ran.front()
                             << "\n"
                             << log;
    // Every try refused: by its uid while its socket was open, else as closed by its owner; and
    // the attack did close before the daemon looked, or this round showed nothing.
    const int closed = std::stoi(md_vm_one(f, "refused_closed"));
    EXPECT_EQ(tries, closed + std::stoi(md_vm_one(f, "refused_uid"))) << log;
    EXPECT_GT(closed, 0) << "no connection was closed before the daemon took it";

    const std::string refused = md_vm_one(f, "nobody_open");
    EXPECT_EQ(0u, refused.find("error: debug shell refused: the connection from 127.0.0.1:"))
        << refused;
    EXPECT_NE(std::string::npos, refused.find("belongs to uid 65534")) << refused;
    EXPECT_EQ("1", md_vm_one(f, "nobody_e"));
    EXPECT_EQ(0u, f.count("nobody_ran")) << log;
    EXPECT_EQ("root_served\\r\\n", md_vm_one(f, "root_open")) << log;
    EXPECT_EQ("0 by_e", md_vm_one(f, "root_e")) << log;

    // Root's "-e" waited for a connection nobody's listener never took, and sent it nothing.
    EXPECT_EQ("1", md_vm_one(f, "trap_e"));
    ASSERT_EQ(1u, f.count("trap_got")) << log;
    for (const std::string& got : f.at("trap_got")) EXPECT_EQ("", got) << "sent to nobody";
  }
}

}  // namespace
