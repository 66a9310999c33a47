// The update tool's one-shot actions of the real qvsd ("-s" keys), as the update script sees them:
// exit statuses and standard output, with descriptors and a package served by
// `python3 -m http.server` on 127.0.0.1, and kill_all against copies of a sleeping program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_program.h"
#include "support/fs_fixture.h"
#include "support/wait_until.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

class UpdateTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_file(www_.sub("new.ini"), "[update]\nver=1.8.13.1\n"));
    ASSERT_TRUE(write_file(www_.sub("same.ini"), "[update]\nver=1.8.13.0\n"));
    ASSERT_TRUE(write_file(www_.sub("nokey.ini"), "[update]\nother=1\n"));
    ASSERT_TRUE(write_file(www_.sub("pkg.bin"), std::string("\x01\x02 package bytes\n", 17)));
    ASSERT_TRUE(write_file(dir_.sub("qvsd.ini"), ""));
    port_ = qv_test::free_port();
    http_ = std::make_unique<qv_test::background>(
        std::vector<std::string>{qv_test::python3(), "-m", "http.server", "-b", "127.0.0.1", "-d",
                                 www_.path(), "-p", "HTTP/1.1", std::to_string(port_)});
    ASSERT_GT(http_->pid(), 0);
    QV_ASSERT_EVENTUALLY(qv_test::port_listens(port_));
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  // qvsd with the "-s" settings; its exit status, its standard output in *out.
  int tool(const std::vector<std::string>& settings, std::string* out = nullptr) {
    std::vector<std::string> args = {qv_test::qvsd_path(), "-q", "-c", dir_.sub("qvsd.ini"),
                                     "-o", dir_.sub("qvsd.log")};
    for (const std::string& s : settings) args.insert(args.end(), {"-s", s});
    qv_test::program p(args);
    const qv_test::run_result r = p.finish();
    if (out != nullptr) *out = r.out;
    return r.exit_code;
  }
  // The names in dir_ (a failed download must leave no file of its own behind).
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    DIR* d = opendir(dir_.path().c_str());
    while (d != nullptr) {
      const dirent* e = readdir(d);
      if (e == nullptr) break;
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n != "qvsd.log") v.push_back(n);
    }
    if (d != nullptr) closedir(d);
    std::sort(v.begin(), v.end());
    return v;
  }
  temp_dir www_, dir_;
  int port_ = 0;
  std::unique_ptr<qv_test::background> http_;
};

TEST_F(UpdateTool, ActionsAnswerWithTheirExitStatuses) {
#if defined(__powerpc64__)
  const std::string arch = "powerpc64le";
#elif defined(__x86_64__)
  const std::string arch = "x64";
#else
  const std::string arch = "";
#endif
  ASSERT_TRUE(write_file(dir_.sub("get.ini"), "[sec]\nkey=value 1\n"));
  struct row {
    std::vector<std::string> settings;
    int status;
    std::string out;  // "*" for any
  };
  const row rows[] = {
      // show_app_info wins over every other action.
      {{"show_app_info=1", "ver_cmp1=1.8.2", "ver_cmp2=1.8.13", "update_check_url=" + url("new.ini")},
       0, "plat=linux\narch=" + arch + "\n"},
      {{"update_check_url=" + url("new.ini")}, 2, ""},
      {{"update_check_url=" + url("same.ini")}, 0, ""},
      {{"update_check_url=" + url("nokey.ini")}, 1, ""},
      {{"update_check_url=" + url("missing.ini")}, 1, ""},
      {{"update_check_url=http://127.0.0.1:1/new.ini"}, 1, ""},
      // Numeric parts, not text.
      {{"ver_cmp1=1.8.2", "ver_cmp2=1.8.13"}, 1, ""},
      {{"ver_cmp1=1.8.13", "ver_cmp2=1.8.2"}, 0, ""},
      {{"ver_cmp1=1.8.13", "ver_cmp2=1.8.13.0"}, 0, ""},
      {{"conf_file=" + dir_.sub("get.ini"), "conf_get_key=sec:key"}, 0, "value 1\n"},
      {{"conf_file=" + dir_.sub("get.ini"), "conf_get_key=sec:none"}, 0, "\n"},
      {{"conf_file=" + dir_.sub("absent.ini"), "conf_get_key=sec:key"}, 1, ""},
      // One half of a pair is no action: the start goes on to the next one asked for.
      {{"ver_cmp1=1.8.2", "conf_get_key=sec:key", "kill_all=/nonexistent/prog"}, 2, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.settings[0]);
    std::string out;
    EXPECT_EQ(r.status, tool(r.settings, &out));
    EXPECT_EQ(r.out, out);
  }
}

TEST_F(UpdateTool, MergeCopiesTheOldValuesOfKeysBothHave) {
  ASSERT_TRUE(write_file(dir_.sub("new.ini"), "[qvsd]\nport=1\nadded=2\n"));
  ASSERT_TRUE(write_file(dir_.sub("old.ini"), "[qvsd]\nport=7\ngone=3\n"));
  EXPECT_EQ(0, tool({"new_wconf=" + dir_.sub("new.ini"), "old_rconf=" + dir_.sub("old.ini")}));
  std::string out;
  EXPECT_EQ(0, tool({"conf_file=" + dir_.sub("new.ini"), "conf_get_key=qvsd:port"}, &out));
  EXPECT_EQ("7\n", out);
  EXPECT_EQ(0, tool({"conf_file=" + dir_.sub("new.ini"), "conf_get_key=qvsd:gone"}, &out));
  EXPECT_EQ("\n", out);
  EXPECT_EQ(1, tool({"new_wconf=" + dir_.sub("new.ini"), "old_rconf=" + dir_.sub("none.ini")}));
}

// A download is believed only with the SHA-256 its URL names (or over https); a failed one leaves
// the target as it was and no file of its own.
TEST_F(UpdateTool, DownloadsAreCheckedAndReplaceTheTargetWhole) {
  const std::string pkg = read_file(www_.sub("pkg.bin"));
  int st = -1;
  const std::string sum = run_capture({"sha256sum", www_.sub("pkg.bin")}, &st).substr(0, 64);
  ASSERT_EQ(0, st);
  std::string wrong = sum;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const std::string target = dir_.sub("qvsd-pkg.bin");
  ASSERT_TRUE(write_file(target, "old"));
  const std::vector<std::string> before = names();
  struct row {
    std::string url;
    int status;
  };
  const row refused[] = {
      {url("pkg.bin"), 1},                            // plain http, no digest
      {url("pkg.bin") + "#sha256:" + wrong, 1},       // the body differs
      {url("pkg.bin") + "#md5=" + sum.substr(0, 32), 1},  // not a digest this tool takes
      {url("missing.bin") + "#sha256:" + sum, 1},     // nothing to fetch
  };
  for (const row& r : refused) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(r.status, tool({"if=" + r.url, "of=" + target}));
    EXPECT_EQ("old", read_file(target));
    EXPECT_EQ(before, names());
  }
  EXPECT_EQ(0, tool({"if=" + url("pkg.bin") + "#sha256:" + sum, "of=" + target}));
  EXPECT_EQ(pkg, read_file(target));
  EXPECT_EQ(before, names());
}

TEST_F(UpdateTool, KillAllEndsEveryProcessOfThatProgram) {
  temp_dir bin;
  const std::string sleeper = bin.sub("sleeper");
  int st = -1;
  (void)run_capture({"cp", "/bin/sleep", sleeper}, &st);
  ASSERT_EQ(0, st);
  qv_test::background a({sleeper, "60"}), b({sleeper, "60"}), other({"sleep", "60"});
  ASSERT_GT(a.pid(), 0);
  ASSERT_GT(b.pid(), 0);
  QV_ASSERT_EVENTUALLY(qv_test::read_file("/proc/" + std::to_string(b.pid()) + "/cmdline")
                           .find("60") != std::string::npos);
  EXPECT_EQ(0, tool({"kill_all=" + sleeper}));
  // Killed, not yet reaped: each shows as a zombie until its owner collects it.
  for (const pid_t pid : {a.pid(), b.pid()}) {
    QV_EXPECT_EVENTUALLY(read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") !=
                         std::string::npos);
  }
  EXPECT_EQ(std::string::npos,
            read_file("/proc/" + std::to_string(other.pid()) + "/stat").find(") Z "));
  EXPECT_EQ(2, tool({"kill_all=" + bin.sub("absent")}));
}

}  // namespace
