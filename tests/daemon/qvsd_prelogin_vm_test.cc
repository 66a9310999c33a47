// The service's admission before login of connections from the machine itself, on Debian 12's
// own kernel in an emulated machine (support/md_vm.h): a connection over loopback is counted by
// the local account that owns its connecting socket, which the accepting thread asks of the
// kernel. scripts/md_vm/qvp_local_admission.sh runs the daemon there twice (max_prelogin_per_ip
// 3), once finding owners in /proc/net/tcp and once through socket diagnostics, which the
// daemon's first query loads as on a host. In each round nobody (65534) and then root keep
// connections that each sent a challenge request: each account's places are its own, the one
// past them refused with the account's line. Then, the daemon stopped, nobody makes connections
// that close behind unsent bytes before the daemon accepts them: that kernel lists such a socket
// with uid 0, root's, and a socket no process holds names no one, so with both accounts at their
// places none of them is refused in either account's name, or takes a place.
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

constexpr int kPlaces = 3;  // max_prelogin_per_ip of the script's daemon

const std::vector<std::string>& all(const md_vm_facts& f, const std::string& key) {
  static const std::vector<std::string> none;
  const auto it = f.find(key);
  return it == f.end() ? none : it->second;
}

TEST(PreloginVm, LocalAccountsCountedByTheKernelsOwnerOfTheConnectingSocket) {
  const std::string why = qv_test::md_vm_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  std::map<std::string, md_vm_facts> rounds;
  std::string log;
  qv_test::md_vm_owner_rounds("qvp_local_admission.sh", "qvp_local_peer.c", &rounds, &log);
  if (HasFatalFailure()) return;
  for (const char* round : {"tables", "diag"}) {
    SCOPED_TRACE(round);
    const md_vm_facts& f = rounds.at(round);
    // Each account's places answered and kept through the attack, the one past them refused in
    // the account's name: root's own count, whoever else fills theirs.
    for (const char* account : {"nobody", "root"}) {
      SCOPED_TRACE(account);
      std::vector<std::string> want;
      for (int i = 0; i < kPlaces; i++) want.push_back("conn " + std::to_string(i) + " answered");
      want.push_back("conn " + std::to_string(kPlaces) + " closed");
      for (int i = 0; i < kPlaces; i++) want.push_back("conn " + std::to_string(i) + " open yes");
      EXPECT_EQ(want, all(f, account)) << log;
    }
    EXPECT_EQ("1", md_vm_one(f, "refused_nobody")) << log;
    EXPECT_EQ("1", md_vm_one(f, "refused_root")) << log;

    // The attack's sockets were each closed behind unsent bytes while the daemon was stopped,
    // and the daemon ended every one without a line: none counted for an account at its places.
    const std::vector<std::string>& tries = all(f, "attack");
    EXPECT_EQ(5u, tries.size()) << log;
    for (const std::string& t : tries) EXPECT_NE(std::string::npos, t.find(" full")) << t;
    EXPECT_EQ("yes", md_vm_one(f, "attack_ended")) << log;
    EXPECT_EQ("2", md_vm_one(f, "accept_lines")) << log;
    // Nor for the machine's loopback network, or any at all: only the kept connections were served.
    EXPECT_EQ(std::to_string(2 * kPlaces), md_vm_one(f, "served")) << log;
  }
}

}  // namespace
