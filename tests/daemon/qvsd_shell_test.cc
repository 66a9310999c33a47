// Remote shell sessions of a real daemon, driven by tests/daemon/qvsd_shell_check.py (an
// independent peer of the session messages, with the host's own /proc as the oracle for
// descriptors, children and accounts): pipe and terminal sessions, exit codes, bytes echoed,
// window changes, accounts and refusals, the working directory entered as the account and the
// shell's start where the account may go (never the daemon's own folder), bad frames, a flood
// over TLS, clean-up after every kind of end and after a server stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"
#include "support/test_env.h"

namespace {

using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

// A user held to <dir>/data/ with the shell right ("ruled"), one without it ("plain"), and a
// read time-out of 2 s for messages cut short. The daemon's environment names the test's
// directory (QV_SHELL_TEST_DIR) for the working-directory expansion.
class ShellDaemon : public qv_test::ServiceDaemon {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(t_.sub("data").c_str(), 0755));
    ASSERT_EQ(0, mkdir(t_.sub("sub").c_str(), 0755));
    ASSERT_TRUE(write_file(users_.sub("users.ini"),
                           "[ruled]\npasswd=Pw4ruledUser\nshell_enable=1\npath_allow_rule=" +
                               t_.sub("data") + "/\n[plain]\npasswd=Pw4plainUser\n"));
    setenv("QV_SHELL_TEST_DIR", t_.path().c_str(), 1);
    ServiceDaemon::SetUp();
  }
  std::string extra_ini() const override {
    return "read_timeout=2\nuser_conf=" + users_.sub("users.ini") + "\n";
  }
  // Runs the cases over the plain or the TLS listener; expects none to fail.
  void run(bool tls, const std::vector<std::string>& cases) {
    std::vector<std::string> args = {"127.0.0.1", std::to_string(tls ? qvps_ : qvp_),
                                     tls ? "1" : "0", std::to_string(srv_->pid())};
    args.insert(args.end(), cases.begin(), cases.end());
    qv_test::run_check("qvsd_shell_check.py", args, "\n0 failed");
  }
  temp_dir t_, users_;
};

TEST_F(ShellDaemon, PipeSessionsGiveOutputErrorsAndExitCodes) {
  run(false, {"leaks", "pipe", "argv", "exec_close", "echo"});
  run(true, {"pipe", "echo", "leaks"});
}

TEST_F(ShellDaemon, TerminalSessionsFollowTheWindow) {
  run(false, {"pty"});
  run(true, {"pty", "leaks"});
}

TEST_F(ShellDaemon, SessionsGetTheAccountsLoginEnvironment) {
  run(false, {"env"});
}

TEST_F(ShellDaemon, DefaultShellIsDebiansSh) {
  run(false, {"default_sh"});
  run(true, {"default_sh"});
}

TEST_F(ShellDaemon, EndingASessionEndsItsBackgroundJobs) {
  run(false, {"bg_jobs", "leaks"});
}

TEST_F(ShellDaemon, SessionsRunAsTheNamedAccountAndRefuseWhatTheRightsForbid) {
  run(false, {"accounts", "ruled", "denied"});
  run(true, {"denied"});
}

// The account the shell runs as enters its working directory: one the account cannot reach
// refuses the session, on pipes and on a terminal.
TEST_F(ShellDaemon, WorkingDirectoryIsEnteredAsTheAccount) {
  run(false, {"wdir_rights"});
  run(true, {"wdir_rights"});
}

// The daemon run from a copy of its program in a folder below a root-only (0700) folder:
// t_/locked/bin/src/opt/qvsd/qvsd, the folder it enters at start, with a file "secret" there and
// in the folder above. A shell that kept the daemon's folder would read both by relative names.
class ShellDaemonInLockedFolder : public ShellDaemon {
 protected:
  void SetUp() override {
    const std::string bin = t_.sub("locked/bin");
    const std::string dir = bin + "/src/opt/qvsd";
    for (const std::string& d : {t_.sub("locked"), bin, bin + "/src", bin + "/src/opt", dir}) {
      ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << d;
    }
    ASSERT_EQ(0, chmod(t_.sub("locked").c_str(), 0700));
    ASSERT_EQ(0, chmod(t_.path().c_str(), 0755));
    for (const std::string& d : {dir, bin + "/src/opt"}) {
      ASSERT_TRUE(write_file(d + "/secret", "root-only\n"));
    }
    int st = -1;
    (void)run_capture({"cp", qv_test::qvsd_path(), dir + "/qvsd"}, &st);
    ASSERT_EQ(0, st);
    // The instance starts the copy: qvsd_path() follows QV_BINARY_DIR.
    const qv_test::env_scope copy("QV_BINARY_DIR", bin);
    ShellDaemon::SetUp();
  }
};

// A shell starts where its account may go (the folder named, else its home, else "/"), never in
// the daemon's own folder: with no folder named, one that is not there, or a relative one.
TEST_F(ShellDaemonInLockedFolder, ShellStartsWhereItsAccountMayGo) {
  run(false, {"wdir_start"});
  run(true, {"wdir_start"});
}

TEST_F(ShellDaemon, BadFramesEndTheSession) {
  run(false, {"frames", "leaks"});
}

TEST_F(ShellDaemon, ShellInheritsOnlyItsStandardDescriptors) {
  run(false, {"fds"});
}

TEST_F(ShellDaemon, FloodThroughTerminalOverTls) {
  run(true, {"flood", "leaks"});
}

TEST_F(ShellDaemon, ServerStopEndsLiveSessions) {
  run(true, {"stop"});
}

}  // namespace
