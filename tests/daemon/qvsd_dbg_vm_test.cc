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

#include "daemon/qvsd_program.h"
#include "support/md_vm.h"

namespace {

// The facts of one round: key -> values, in the order the script wrote them.
using round_facts = std::map<std::string, std::vector<std::string>>;

std::map<std::string, round_facts> parse(const std::vector<std::string>& lines) {
  std::map<std::string, round_facts> rounds;
  for (const std::string& line : lines) {
    const size_t a = line.find(' ');
    if (a == std::string::npos) continue;
    const size_t b = line.find(' ', a + 1);
    const std::string key = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    rounds[line.substr(0, a)][key].push_back(b == std::string::npos ? "" : line.substr(b + 1));
  }
  return rounds;
}

std::string one(const round_facts& f, const std::string& key) {
  const auto it = f.find(key);
  return it == f.end() || it->second.size() != 1 ? "<" + key + " missing>" : it->second[0];
}

TEST(DebugShellVm, ConnectionsClosedBehindUnsentBytesNeverRunAsRoot) {
  const std::string why = qv_test::md_vm_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const char* src = std::getenv("QV_SOURCE_DIR");
  const std::string dir = std::string(src != nullptr ? src : ".") + "/scripts/md_vm/";
  qv_test::md_vm_exec_job job;
  job.script = dir + "dbg_shell_attack.sh";
  job.programs = {qv_test::qvsd_path()};
  job.static_sources = {dir + "dbg_shell_peer.c"};
  job.modules = {"tcp_diag"};
  qv_test::md_vm_exec_result res;
  std::string log;
  ASSERT_TRUE(qv_test::md_vm_exec(job, &res, &log)) << log;
  ASSERT_EQ(0, res.status) << log;
  EXPECT_EQ(0u, res.kernel.rfind("6.1.", 0)) << "Debian 12's kernel: " << res.kernel;
  const std::map<std::string, round_facts> rounds = parse(res.lines);
  struct Round {
    const char* name;
    const char* diag;  // whether socket diagnostics answer after the round
  };
  for (const Round& r : {Round{"tables", "no"}, Round{"diag", "yes"}}) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(1u, rounds.count(r.name)) << log;
    const round_facts& f = rounds.at(r.name);
    // The round took the path it is named for: the daemon's own first query loaded the modules.
    EXPECT_EQ(r.diag, one(f, "diag"));
    EXPECT_EQ(std::string(r.diag) == "yes", one(f, "modules").find("tcp_diag") == 0)
        << one(f, "modules");

    const int tries = std::stoi(one(f, "tries"));
    EXPECT_EQ(tries, std::stoi(one(f, "handled"))) << log;
    const std::vector<std::string> none;
    const std::vector<std::string>& ran = f.count("ran_as") != 0 ? f.at("ran_as") : none;
    EXPECT_TRUE(ran.empty()) << ran.size() << " commands of the attack ran, as uid " << ran.front()
                             << "\n"
                             << log;
    // Every try refused: by its uid while its socket was open, else as closed by its owner; and
    // the attack did close before the daemon looked, or this round showed nothing.
    const int closed = std::stoi(one(f, "refused_closed"));
    EXPECT_EQ(tries, closed + std::stoi(one(f, "refused_uid"))) << log;
    EXPECT_GT(closed, 0) << "no connection was closed before the daemon took it";

    const std::string refused = one(f, "nobody_open");
    EXPECT_EQ(0u, refused.find("error: debug shell refused: the connection from 127.0.0.1:"))
        << refused;
    EXPECT_NE(std::string::npos, refused.find("belongs to uid 65534")) << refused;
    EXPECT_EQ("1", one(f, "nobody_e"));
    EXPECT_EQ(0u, f.count("nobody_ran")) << log;
    EXPECT_EQ("root_served\\r\\n", one(f, "root_open")) << log;
    EXPECT_EQ("0 by_e", one(f, "root_e")) << log;

    // Root's "-e" waited for a connection nobody's listener never took, and sent it nothing.
    EXPECT_EQ("1", one(f, "trap_e"));
    ASSERT_EQ(1u, f.count("trap_got")) << log;
    for (const std::string& got : f.at("trap_got")) EXPECT_EQ("", got) << "sent to nobody";
  }
}

}  // namespace
