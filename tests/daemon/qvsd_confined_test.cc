// A user confined to one directory by its path rules, against a real qvsd through the client
// library, as an attacker would try to leave that directory: a link to the outside behind a
// missing name and "..", creation through a dangling link, a directory swapped for a link and a
// last name swapped for a link while opens run (plain and double-NUL name forms), and deny rules
// under the allowed directory; the user's ordinary opens, links that stay inside included, keep
// working. And the acknowledged zero tail of a sparse write, which must survive kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvsd_instance.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"
#include "support/wait_until.h"

namespace {

using qv_test::exists_nofollow;
using qv_test::instance;
using qv_test::read_file;
using qv_test::temp_dir;
using qv_test::write_file;

using qv_test::kRuled;
using qv_test::kRuledPw;

// <tmp>/d is the allowed directory of the user "ruled" (with the write right), <tmp>/d/private
// is denied under it, <tmp>/out lies outside.
class Confined : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(qvsd_cli_init(), 0); }

  void SetUp() override {
    for (const char* d : {"d", "d/sub", "d/private", "d/sw", "out"}) {
      ASSERT_EQ(0, mkdir(t.sub(d).c_str(), 0755)) << d;
    }
    ASSERT_TRUE(write_file(t.sub("d/in.txt"), "inside"));
    ASSERT_TRUE(write_file(t.sub("d/sub/b"), "in b"));
    ASSERT_TRUE(write_file(t.sub("d/private/p"), "private"));
    ASSERT_TRUE(write_file(t.sub("d/sw/secret.txt"), "inside"));
    ASSERT_TRUE(write_file(t.sub("out/secret.txt"), "SECRET"));
    const struct {
      std::string target;
      const char* name;
    } links[] = {
        {"../out", "d/l"},
        {"sub/b", "d/rel"},
        {t.sub("d/sub/b"), "d/abs"},
        {"private/p", "d/lp"},
        {"../out/made.txt", "d/dangle"},
        {"../out", "d/swl"},
        {"../out/secret.txt", "d/swfl"},
    };
    for (const auto& l : links) {
      ASSERT_EQ(0, symlink(l.target.c_str(), t.sub(l.name).c_str())) << l.name;
    }
    ASSERT_TRUE(write_file(t.sub("d/swf"), "inside"));
    ASSERT_TRUE(write_file(t.sub("users.ini"), std::string("[") + kRuled + "]\npasswd=" +
                                                   kRuledPw + "\nwrite_enable=1\n"
                                                   "path_allow_rule=" + t.sub("d") + "/\n"
                                                   "path_deny_rule=" + t.sub("d/private") +
                                                   "/\n"));
    port_ = qv_test::free_port();
    srv_ = std::make_unique<instance>("", "", port_, 0, std::vector<std::string>{},
                                      "write_enable=1\nuser_conf=" + t.sub("users.ini") + "\n");
    ASSERT_TRUE(srv_->wait_ready()) << srv_->output();
  }
  void TearDown() override {
    if (c_ != nullptr) (void)qvsd_cli_exit(c_);
    if (srv_ == nullptr) return;
    if (!killed_) {
      const qv_test::run_result r = srv_->stop();
      EXPECT_EQ(0, r.exit_code) << "signal " << r.signo;
    }
    if (HasFailure()) std::cerr << srv_->output();
  }

  qvsd_cli_ctx* login(const char* user, const char* pw) {
    const std::string url = std::string("qvp://") + user + ":" + pw + "@127.0.0.1:" +
                            std::to_string(port_) + "/?pack=lz4";
    c_ = qvsd_cli_connect_url(url.c_str(), &err_);
    EXPECT_NE(c_, nullptr) << err_.msg;
    return c_;
  }

  // Opens path with flags; what it reads (up to 100 bytes), written first when text is given.
  // The server's status goes to *status (0 when it opened).
  std::string open_read(const std::string& path, uint32_t flags, int* status,
                        const std::string& text = "") {
    std::string name = path;
    if (flags & OS_PF_NAME_ZZ_END) name.push_back('\0');  // the list ends with two NULs
    qvsd_cli_file* f = qvsd_cli_open(c_, name.c_str(), flags);
    if (f == nullptr) {
      *status = err_.code;
      return "";
    }
    *status = 0;
    if (!text.empty()) {
      EXPECT_EQ(qvsd_cli_pwrite(f, text.data(), static_cast<int64_t>(text.size()), 0),
                static_cast<int64_t>(text.size()));
    }
    char buf[100];
    const int64_t n = qvsd_cli_pread(f, buf, sizeof buf, 0);
    EXPECT_EQ(0, qvsd_cli_close(f));
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  temp_dir t;
  int port_ = 0;
  std::unique_ptr<instance> srv_;
  qvsd_cli_ctx* c_ = nullptr;
  pl_errp err_{};
  bool killed_ = false;
};

constexpr uint32_t kRO = OS_PF_RO;
constexpr uint32_t kCreate = OS_PF_RW | OS_PF_CREAT;

TEST_F(Confined, OpensStayInsideTheAllowedDirectory) {
  ASSERT_NE(login(kRuled, kRuledPw), nullptr);
  const struct {
    const char* what;
    std::string path;
    uint32_t flags;
    int status;
    const char* reads;
  } rows[] = {
      {"a file inside", t.sub("d/in.txt"), kRO, 0, "inside"},
      {"a relative link inside", t.sub("d/rel"), kRO, 0, "in b"},
      {"an absolute link inside", t.sub("d/abs"), kRO, 0, "in b"},
      {"\"..\" inside", t.sub("d/sub/../in.txt"), kRO, 0, "inside"},
      {"a new file", t.sub("d/sub/new.txt"), kCreate, 0, "written"},
      {"the double-NUL form", t.sub("d/in.txt"), kRO | OS_PF_NAME_ZZ_END, 0, "inside"},
      {"a link out behind a missing name", t.sub("d/l/no-such/../secret.txt"), kRO, -10, ""},
      {"the same to create", t.sub("d/l/no-such/../secret.txt"), kCreate, -10, ""},
      {"a link out", t.sub("d/l/secret.txt"), kRO, -10, ""},
      {"\"..\" out", t.sub("d/../out/secret.txt"), kRO, -10, ""},
      {"create through a dangling link out", t.sub("d/dangle"), kCreate, -10, ""},
      {"the denied directory", t.sub("d/private/p"), kRO, -10, ""},
      {"a link inside to the denied directory", t.sub("d/lp"), kRO, -10, ""},
      {"a new file in the denied directory", t.sub("d/private/q"), kCreate, -10, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    int status = 1;
    const std::string got = open_read(r.path, r.flags, &status, r.flags & OS_PF_CREAT ? "written" : "");
    EXPECT_EQ(r.status, status) << err_.msg;
    EXPECT_EQ(r.reads, got);
  }
  EXPECT_EQ("SECRET", read_file(t.sub("out/secret.txt")));
  EXPECT_FALSE(exists_nofollow(t.sub("out/made.txt")));
  EXPECT_FALSE(exists_nofollow(t.sub("d/private/q")));
  EXPECT_EQ("written", read_file(t.sub("d/sub/new.txt")));
}

// Attribute streams (the double-NUL list path, "X", name) of a user with rules: reached through
// the file the confined open opened, so a link out refuses them like the file itself.
TEST_F(Confined, AttributeStreamsFollowTheFilesRules) {
  for (const char* f : {"d/in.txt", "out/secret.txt"}) {
    if (setxattr(t.sub(f).c_str(), "user.qv", "attrval", 7, 0) != 0) {
      GTEST_SKIP() << "no user attributes on this file system: " << strerror(errno);
    }
  }
  ASSERT_NE(login(kRuled, kRuledPw), nullptr);
  const std::string attr = std::string("\0X\0user.qv", 10);
  int status = 1;
  EXPECT_EQ("attrval", open_read(t.sub("d/in.txt") + attr, kRO | OS_PF_NAME_ZZ_END, &status));
  EXPECT_EQ(0, status) << err_.msg;
  EXPECT_EQ("", open_read(t.sub("d/l/secret.txt") + attr, kRO | OS_PF_NAME_ZZ_END, &status));
  EXPECT_EQ(-10, status);
  EXPECT_EQ("", open_read(t.sub("d/l/no-such/../secret.txt") + attr, kRO | OS_PF_NAME_ZZ_END,
                          &status));
  EXPECT_EQ(-10, status);
  // A stream written to a new file inside makes the file and sets the attribute.
  std::string list = t.sub("d/sub/streamed") + attr;
  list.append(2, '\0');
  qvsd_cli_file* f = qvsd_cli_open(c_, list.c_str(), OS_PF_WO | OS_PF_NAME_ZZ_END);
  ASSERT_NE(f, nullptr) << err_.msg;
  EXPECT_GE(qvsd_cli_pwrite(f, "set", 3, 0), 0) << err_.msg;
  EXPECT_EQ(0, qvsd_cli_close(f));
  char got[16] = "";
  EXPECT_EQ(3, getxattr(t.sub("d/sub/streamed").c_str(), "user.qv", got, sizeof got));
  EXPECT_STREQ("set", got);
  // And one outside is neither made nor set.
  list = t.sub("d/dangle") + attr;
  list.append(2, '\0');
  EXPECT_EQ(nullptr, qvsd_cli_open(c_, list.c_str(), OS_PF_WO | OS_PF_NAME_ZZ_END));
  EXPECT_EQ(-10, err_.code);
  EXPECT_FALSE(exists_nofollow(t.sub("out/made.txt")));
}

// A directory of the path, then the last name, swapped back and forth for a link to the outside
// while the client opens, in the plain and the double-NUL form: 2,000 tries each, and more until
// the swapper has swapped while they ran (on a busy machine it may not have run at all during
// the first ones), no escape.
TEST_F(Confined, SwapsWhileOpeningNeverLeadOut) {
  ASSERT_NE(login(kRuled, kRuledPw), nullptr);
  const struct {
    const char* what;
    const char* real;    // the name swapped
    const char* link;    // the link it is swapped with
    const char* opened;  // what the client opens
    uint32_t flags;
  } rows[] = {
      {"a directory", "d/sw", "d/swl", "d/sw/secret.txt", kRO},
      {"a directory, to create", "d/sw", "d/swl", "d/sw/made.txt", kCreate},
      {"the last name", "d/swf", "d/swfl", "d/swf", kRO},
      {"the last name, double-NUL form", "d/swf", "d/swfl", "d/swf", kRO | OS_PF_NAME_ZZ_END},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      const std::string a = t.sub(r.real), b = t.sub(std::string(r.real) + ".away"),
                        l = t.sub(r.link);
      while (!stop.load()) {
        (void)rename(a.c_str(), b.c_str());
        (void)rename(l.c_str(), a.c_str());
        (void)rename(a.c_str(), l.c_str());
        (void)rename(b.c_str(), a.c_str());
        swaps.fetch_add(1);
      }
    });
    constexpr int kSwaps = 200;
    const int swaps_before = swaps.load();
    const auto give_up = std::chrono::steady_clock::now() + qv_test::kWaitLimit;
    int escapes = 0, inside = 0;
    for (int i = 0; i < 2000 || (swaps.load() - swaps_before < kSwaps &&
                                 std::chrono::steady_clock::now() < give_up);
         i++) {
      int status = 0;
      const std::string got = open_read(t.sub(r.opened), r.flags, &status);
      if (got == "SECRET") escapes++;
      if (status == 0) inside++;
    }
    const int swapped = swaps.load() - swaps_before;
    stop = true;
    swapper.join();
    EXPECT_EQ(0, escapes);
    EXPECT_GT(inside, 0);
    EXPECT_GE(swapped, kSwaps);
    EXPECT_FALSE(exists_nofollow(t.sub("out/made.txt")));
    EXPECT_EQ("SECRET", read_file(t.sub("out/secret.txt")));
  }
}

// Zeros written past the end of a sparse-write file are in its size once the write is answered:
// a daemon killed with SIGKILL before the close keeps the acknowledged tail.
TEST_F(Confined, SparseZeroTailSurvivesKill) {
  // Both connections stay open until the kill: their handles are never closed.
  std::vector<qvsd_cli_ctx*> open;
  for (const auto& [user, pw] : {std::pair{qv_test::kUser, qv_test::kPasswd},
                                 std::pair{kRuled, kRuledPw}}) {
    SCOPED_TRACE(user);
    ASSERT_NE(login(user, pw), nullptr);
    open.push_back(c_);
    c_ = nullptr;
    qvsd_cli_ctx* c = open.back();
    const std::string path = t.sub(std::string("d/sparse_") + user);
    qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr) << err_.msg;
    const std::vector<char> data(1 << 20, 'x'), zeros(3 << 20, 0);
    ASSERT_EQ(qvsd_cli_pwrite(f, data.data(), static_cast<int64_t>(data.size()), 0),
              static_cast<int64_t>(data.size()));
    ASSERT_EQ(qvsd_cli_pwrite(f, zeros.data(), static_cast<int64_t>(zeros.size()), 1 << 20),
              static_cast<int64_t>(zeros.size()));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(4 << 20, st.st_size);
  }
  kill(srv_->pid(), SIGKILL);
  (void)srv_->finish();
  killed_ = true;
  for (qvsd_cli_ctx* c : open) (void)qvsd_cli_exit_local(c);  // no request: the daemon is gone
  for (const char* user : {qv_test::kUser, kRuled}) {
    struct stat st {};
    ASSERT_EQ(0, stat(t.sub(std::string("d/sparse_") + user).c_str(), &st));
    EXPECT_EQ(4 << 20, st.st_size) << user;
  }
}

}  // namespace
