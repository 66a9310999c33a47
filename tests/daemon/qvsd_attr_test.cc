// The attribute, directory, open-variant, handle and ioctl requests of a real qvsd, checked by
// tests/daemon/qvsd_attr_check.py through the independent Python peer against the host's own
// tools and python's os module: the stat family and statfs against stat(1), attributes against
// getfattr, record locks against another process, a 10,000-name listing against os.scandir,
// the ioctl sub-commands against the file system they change, every write-capable request
// against a read-only service and a user without the write right (nothing on disk may change),
// and the path rules of a user allowed one directory, tried as an attacker would; and the type
// word of every request that reports one, over every kind of file, against find(1).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/qvsd_check.h"
#include "daemon/qvsd_program.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"
#include "support/test_env.h"

namespace {

using qv_test::instance;
using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::ServiceDaemon;
using qv_test::temp_dir;
using qv_test::write_file;

// Runs one check of the script as user against the listener at port; none of its checks may
// fail.
void attr_check(int port, bool tls, const char* user, const char* pw, const std::string& dir,
                const std::string& what, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"127.0.0.1", std::to_string(port), user, pw, dir, what};
  args.insert(args.end(), more.begin(), more.end());
  if (tls) args.push_back("--tls");
  qv_test::run_check("qvsd_attr_check.py", args, "0 failed");
}

class AttrDaemon : public ServiceDaemon {
 protected:
  void check(const std::string& what, bool tls = false,
             const std::vector<std::string>& more = {}) {
    attr_check(tls ? qvps_ : qvp_, tls, kUser, kPasswd, t_.path(), what, more);
  }
  temp_dir t_;
};

TEST_F(AttrDaemon, StatFamilyStatfsAndAttributesMatchTheHostsTools) { check("stat"); }

TEST_F(AttrDaemon, StatFamilyOverTls) { check("stat", true); }

TEST_F(AttrDaemon, OpenVariantsAndHandleRequests) { check("handles"); }

TEST_F(AttrDaemon, TenThousandNamesListedOnceInEveryPageSize) { check("listing"); }

TEST_F(AttrDaemon, IoctlSubCommandsAgainstTheFileSystem) {
  check("ioctl", false, {std::to_string(srv_->pid())});
}

// The type word of every request that reports one (the stat replies, the directory entries of
// readdir, the one-path query and the listing job) over every kind of file and links to each,
// against find(1) (tests/daemon/qvsd_types_check.py), over both listeners.
TEST_F(AttrDaemon, TypeWordsOfEveryKindMatchFind) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "qvps" : "qvp");
    const temp_dir d;
    std::vector<std::string> args = {"127.0.0.1", std::to_string(tls ? qvps_ : qvp_), kUser,
                                     kPasswd, d.path()};
    if (tls) args.push_back("--tls");
    qv_test::run_check("qvsd_types_check.py", args, "0 failed");
  }
}

// With file-access tracing on, every request's log line gives the time the request took, found
// or not found: the requests of every kind of line (tests/daemon/qvsd_attr_check.py "traced"),
// and no line may give more than the whole run took.
class TracedDaemon : public ServiceDaemon {
 protected:
  std::string extra_ini() const override { return "trace_file_access_enable=1\n"; }
  temp_dir t_;
};

TEST_F(TracedDaemon, EveryLineGivesTheTimeItsRequestTook) {
  const auto start = std::chrono::steady_clock::now();
  attr_check(qvp_, false, kUser, kPasswd, t_.path(), "traced");
  const double run_ms = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - start).count();
  std::istringstream log(read_file(srv_->log()));
  int lines = 0, not_found = 0;
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find(" time=[");
    if (line.find(" sdsrv ") == std::string::npos || at == std::string::npos) continue;
    SCOPED_TRACE(line);
    lines++;
    if (line.find("eno=-102") != std::string::npos) not_found++;
    const std::string t = line.substr(at + 7, line.find(']', at) - at - 7);
    double ms = -1;
    char unit[4] = "";
    ASSERT_EQ(2, sscanf(t.c_str(), "%lf %3s", &ms, unit)) << "measured";
    if (strcmp(unit, "s") == 0) ms *= 1000;
    EXPECT_LE(ms, run_ms);
  }
  EXPECT_GE(lines, 30);
  EXPECT_GE(not_found, 5);
}

// The write matrix: a tree with a file and a directory, every write-capable request answered
// -113 and the tree unchanged.
class WriteMatrix : public ServiceDaemon {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_file(t_.sub("f"), "data"));
    ASSERT_EQ(0, mkdir(t_.sub("dir").c_str(), 0755));
    ASSERT_TRUE(write_file(users_.sub("users.ini"),
                           "[reader]\npasswd=Rd4lowRights\nwrite_enable=no\n"));
    ServiceDaemon::SetUp();
  }
  std::string extra_ini() const override {
    return (readonly_ ? "readonly=1\n" : "") + std::string("user_conf=") +
           users_.sub("users.ini") + "\n";
  }
  bool readonly_ = false;
  temp_dir t_, users_;
};

TEST_F(WriteMatrix, UserWithoutTheWriteRightChangesNothing) {
  attr_check(qvp_, false, "reader", "Rd4lowRights", t_.path(), "writes");
}

class ReadOnlyMatrix : public WriteMatrix {
 protected:
  void SetUp() override {
    readonly_ = true;
    WriteMatrix::SetUp();
  }
};

TEST_F(ReadOnlyMatrix, ReadOnlyServiceChangesNothing) {
  attr_check(qvp_, false, kUser, kPasswd, t_.path(), "writes");
}

// A user allowed only <dir>/data/, with the write right.
class RuledUser : public ServiceDaemon {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(t_.sub("data").c_str(), 0755));
    ASSERT_TRUE(write_file(users_.sub("users.ini"),
                           "[ruled]\npasswd=Pw4ruledUser\nwrite_enable=1\npath_allow_rule=" +
                               t_.sub("data") + "/\n"));
    ServiceDaemon::SetUp();
  }
  std::string extra_ini() const override {
    return "user_conf=" + users_.sub("users.ini") + "\n";
  }
  temp_dir t_, users_;
};

TEST_F(RuledUser, PathRequestsStayInTheAllowedDirectory) {
  attr_check(qvp_, false, "ruled", "Pw4ruledUser", t_.path(), "rules");
}

// The self-update: a copy of qvsd beside a stub "qvsd-update.sh" that notes each run; two
// requests in a row start the script once.
TEST(UpdateScript, TwoRequestsStartOneScript) {
  temp_dir bin, d;
  const std::string dir = bin.sub("src/opt/qvsd");
  ASSERT_EQ(0, mkdir(bin.sub("src").c_str(), 0755));
  ASSERT_EQ(0, mkdir(bin.sub("src/opt").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  int st = -1;
  (void)run_capture({"cp", qv_test::qvsd_path(), dir + "/qvsd"}, &st);
  ASSERT_EQ(0, st);
  ASSERT_TRUE(write_file(dir + "/qvsd-update.sh", "echo start \"$*\" >> " + d.sub("runs") +
                                                      "\nsleep 1\necho end >> " + d.sub("runs") +
                                                      "\n"));
  const int port = qv_test::free_port();
  // The instance starts the copy: qvsd_path() follows QV_BINARY_DIR.
  std::unique_ptr<instance> srv;
  {
    const qv_test::env_scope copy("QV_BINARY_DIR", bin.path());
    srv = std::make_unique<instance>("", "", port, 0);
  }
  ASSERT_TRUE(srv->wait_ready()) << srv->output();
  attr_check(port, false, kUser, kPasswd, d.path(), "update");
  qv_test::stop_checked(srv.get());
}

}  // namespace
