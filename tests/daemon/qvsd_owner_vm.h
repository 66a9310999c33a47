// One boot of the emulated machine (support/md_vm.h) for the daemon's reading of who owns a
// socket, as Debian 12's kernel names it: a script of scripts/md_vm runs the daemon in two rounds,
// "tables" (the owners found in /proc/net/tcp, before any socket diagnostics module is loaded)
// and "diag" (through socket diagnostics, which the daemon's first query loads as on a host).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "daemon/qvsd_program.h"
#include "support/md_vm.h"

namespace qv_test {

// Runs scripts/md_vm/script with the static peer built from scripts/md_vm/peer and the daemon;
// *rounds gets the facts of each round, each checked to have taken the route it is named for.
inline void md_vm_owner_rounds(const std::string& script, const std::string& peer,
                               std::map<std::string, md_vm_facts>* rounds, std::string* log) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  const std::string dir = std::string(src != nullptr ? src : ".") + "/scripts/md_vm/";
  md_vm_exec_job job;
  job.script = dir + script;
  job.programs = {qvsd_path()};
  job.static_sources = {dir + peer};
  job.modules = {"tcp_diag"};
  md_vm_exec_result res;
  ASSERT_TRUE(md_vm_exec(job, &res, log)) << *log;
  ASSERT_EQ(0, res.status) << *log;
  EXPECT_EQ(0u, res.kernel.rfind("6.1.", 0)) << "Debian 12's kernel: " << res.kernel;
  *rounds = md_vm_rounds(res.lines);
  for (const auto& [name, diag] : {std::pair{"tables", "no"}, std::pair{"diag", "yes"}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(1u, rounds->count(name)) << *log;
    const md_vm_facts& f = rounds->at(name);
    // The daemon's own first query loaded the modules, in the round named for them.
    EXPECT_EQ(diag, md_vm_one(f, "diag"));
    EXPECT_EQ(std::string(diag) == "yes", md_vm_one(f, "modules").find("tcp_diag") == 0)
        << md_vm_one(f, "modules");
  }
}

}  // namespace qv_test
