// Extended attributes and reply bytes against a real qvsd, over both listeners, driven from
// outside by tests/daemon/qvsd_xattr_check.py (the independent Python peer, getfattr as the
// oracle): a user with path rules tries every route to an attribute with a name of each
// namespace and reaches "user." names only; delete-on-close of a stream takes its attribute,
// never its file; and the main user's file, read on one connection, never shows up in the
// replies another user gets on its own connection.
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

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::temp_dir;

// kRuled may reach <dir>/data/ only, with the write right; the main user writes too. The
// daemon's heap hands freed blocks out again at once, as the release allocator does, so that a
// reply built from a reused buffer would carry what another connection left there.
class XattrDaemon : public qv_test::ServiceDaemon, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, mkdir(t_.sub("data").c_str(), 0755));
    ASSERT_TRUE(qv_test::write_file(users_.sub("users.ini"),
                                    std::string("[") + qv_test::kRuled + "]\npasswd=" +
                                        qv_test::kRuledPw +
                                        "\nwrite_enable=1\npath_allow_rule=" + t_.sub("data") +
                                        "/\n"));
    const qv_test::env_scope asan =
        qv_test::asan_options_with("quarantine_size_mb=0:max_malloc_fill_size=0");
    qv_test::ServiceDaemon::SetUp();
  }
  std::string extra_ini() const override {
    return "write_enable=1\nuser_conf=" + users_.sub("users.ini") + "\n";
  }

  // The check script in mode over the listener of the test's parameter.
  void run(const char* mode) {
    const bool tls = GetParam();
    std::vector<std::string> args = {"127.0.0.1", std::to_string(tls ? qvps_ : qvp_)};
    if (tls) args.push_back("--tls");
    args.insert(args.end(),
                {kUser, kPasswd, qv_test::kRuled, qv_test::kRuledPw, t_.path(), mode});
    qv_test::run_check("qvsd_xattr_check.py", args);
  }

  temp_dir t_, users_;
};

TEST_P(XattrDaemon, ConfinedUserReachesUserNamesOnlyByEveryRoute) { run("names"); }

// Delete-on-close of an attribute stream removes that attribute at the close and never the file,
// for the confined user as for the main user, whether the stream was open for reading or writing.
TEST_P(XattrDaemon, DeleteOnCloseOfAStreamRemovesOnlyItsAttribute) { run("close_del"); }

TEST_P(XattrDaemon, RepliesCarryOnlyTheBytesTheirRequestProduced) { run("replies"); }

INSTANTIATE_TEST_SUITE_P(Listeners, XattrDaemon, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "qvps" : "qvp";
                         });

}  // namespace
