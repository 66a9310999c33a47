// The "raid" command: its answers as one table (show and create, the parameter and project
// refusals), its exit statuses, and the members' path check (read for show, write for create).
#include "libraid2/raid_sh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libpal/string/str_tbuf.h"
#include "libsh/libsh.h"
#include "libraid/raid_test_bed.h"

namespace {

using namespace raid_test;
using qv_test::temp_dir;

std::string answer(const std::string& path, const char* params, const char* mode,
                   const bd_caller* caller = nullptr) {
  str_tbuf* b = str_tbuf_new();
  raid_cmd(path.c_str(), params, mode, b, caller);
  std::string s = str_tbuf_get(b) != nullptr ? str_tbuf_get(b) : "";
  str_tbuf_free(b);
  return s;
}

std::string project(const temp_dir& t, const char* type, int n) {
  const std::string p = t.sub("set.ini");
  std::string text = std::string("[base]\ntype=") + type + "\n[raid_dlist]\n";
  for (int i = 0; i < n; i++) text += std::to_string(i) + "=m" + std::to_string(i) + ".img\n";
  EXPECT_TRUE(qv_test::write_file(p, text));
  return p;
}

const char* kDisk = "4194304\t512\t\tOK";

TEST(RaidCommand, AnswersAsATable) {
  block_layer();
  temp_dir t;
  (void)members(t, 4, 4 << 20);
  const std::string proj = project(t, "raid_mdadm", 4);
  std::string disks;
  for (int i = 0; i < 4; i++) disks += std::string(kDisk) + "\n";
  struct row {
    const char* what;
    const char* params;
    const char* mode;
    std::string want;
  };
  const row rows[] = {
      {"create with version 1.1", "1.1|raid5_ls|64K", "create_mdadm",
       "RESULT\n-1\tmdadm 1.2 only support\n"},
      {"two parameters", "1.2|raid5_ls", "create_mdadm", "RESULT\n-1\tneed 3 args\n"},
      {"unknown layout", "1.2|raid5|64K", "create_mdadm",
       "RESULT\n-1\tinvalid raid option: [raid5]\n"},
      {"show before creation", nullptr, "show_info",
       "RESULT\n-1\tinvalid mdadm superblock (support: 0.90, 1.0, 1.1, 1.2)\n\nDISK_INFO\n" +
           disks},
      {"create raid5_ls 64K", "1.2|raid5_ls|64K", "create_mdadm",
       "RESULT\n0\tOK\n\nDISK_INFO\n" +
           std::string("4194304\t512\t\tOK!\n4194304\t512\t\tOK!\n4194304\t512\t\tOK!\n"
                       "4194304\t512\t\tOK!\n") +
           "\nRAID_INFO\nmdadm_1.2\traid5_ls\t128\t4\t9M\n"},
      {"show after creation", nullptr, "show_info",
       "RESULT\n0\tOK\n\nRAID_INFO\nmdadm_1.2\traid5_ls\t128\t4\t9M\n\nDISK_INFO\n" + disks},
      {"unknown mode", nullptr, "other", ""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(answer(proj, c.params, c.mode), c.want);
  }
  EXPECT_EQ(answer(t.sub("absent.ini"), nullptr, "show_info"),
            "RESULT\n-1\tconf_load [" + t.sub("absent.ini") + "] failed");
  const std::string cache = t.sub("cache.ini");
  ASSERT_TRUE(qv_test::write_file(cache, "[base]\ntype=cache_wfile\n"));
  EXPECT_EQ(answer(cache, nullptr, "show_info"), "RESULT\n-1\tunknown raid type [cache_wfile]");
}

TEST(RaidCommand, MainAndStatuses) {
  block_layer();
  temp_dir t;
  (void)members(t, 2, 4 << 20);
  const std::string proj = project(t, "raid_mdadm", 2);
  char a0[] = "raid", a1[] = "-h";
  char* help[] = {a0, a1, nullptr};
  EXPECT_EQ(raid_main(2, help), 1);
  char* none[] = {a0, nullptr};
  EXPECT_EQ(raid_main(1, none), 1);
  std::vector<std::string> words{"raid", "-m", "create_mdadm", "-p", "1.2|raid1|64K", proj};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(raid_main(static_cast<int>(words.size()), argv.data()), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("RESULT\n0\tOK\n", 0), 0u) << out;
  EXPECT_NE(out.find("RAID_INFO\nmdadm_1.2\traid1\t128\t2\t"), std::string::npos) << out;
}

// Installed in a shell's command table, the command answers in the session what the program
// prints, its usage goes to the session too, and "help raid" shows it.
TEST(RaidCommand, ShellRowAnswersInTheSession) {
  block_layer();
  ASSERT_EQ(libsh_init(">"), 0);
  const libsh_cmd table[] = {raid_sh_cmd, {nullptr, nullptr, nullptr, nullptr}};
  ASSERT_EQ(libsh_set_app_cmds(table), 0);
  temp_dir t;
  (void)members(t, 3, 4 << 20);
  const std::string proj = project(t, "raid_mdadm", 3);
  auto shell = [](const std::string& line, int* st) {
    std::vector<char> out(65536);
    *st = libsh_exec_cmd(line.c_str(), out.data(), out.size());
    return std::string(out.data());
  };
  int st = -1;
  const std::string made = shell("raid -m create_mdadm -p 1.2|raid5_ls|64K " + proj, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(made, "RESULT\n0\tOK\n\nDISK_INFO\n" +
                      std::string("4194304\t512\t\tOK!\n4194304\t512\t\tOK!\n4194304\t512\t\tOK!\n") +
                      "\nRAID_INFO\nmdadm_1.2\traid5_ls\t128\t3\t6M\n");
  EXPECT_EQ(shell("raid -m show_info " + proj, &st), answer(proj, nullptr, "show_info"));
  EXPECT_EQ(st, 0);
  const std::string usage =
      "Usage: raid [options] <url>\n\nOptions:\n  -p            Show raid info\n  -h            "
      "Show this help\n\n";
  EXPECT_EQ(shell("raid -h", &st), usage);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(shell("help raid", &st), usage);
  EXPECT_EQ(shell("raid -m show_info", &st), "");
  EXPECT_EQ(st, 1);
  EXPECT_NE(shell("help", &st).find("raid      \t"), std::string::npos);
  ASSERT_EQ(libsh_set_app_cmds(nullptr), 0);
  EXPECT_EQ(libsh_exit(), 0);
}

// The opener's check sees every member as a nested open, with the write flag only for a
// creation; a refused member fails the command with the check's text.
struct seen_check {
  std::vector<std::string> seen;
  std::string refuse;
};
int check(void* user, const char* path, uint32_t flags, int nested, pl_errp* errp) {
  auto* c = static_cast<seen_check*>(user);
  const std::string p = path;
  c->seen.push_back((nested ? "nested " : "top ") + p.substr(p.rfind('/') + 1) +
                    ((flags & OS_PF_RW) != 0 ? " rw" : " ro"));
  if (!c->refuse.empty() && p.find(c->refuse) != std::string::npos) {
    ERRP_SET(errp, VERR_ACCESS_DENIED, "Access denied: %s", path);
    return -1;
  }
  return 0;
}

TEST(RaidCommand, MembersPassTheOpenersPathCheck) {
  block_layer();
  temp_dir t;
  (void)members(t, 2, 4 << 20);
  const std::string proj = project(t, "raid_mdadm", 2);
  seen_check c;
  const bd_caller caller{nullptr, &c, check, nullptr};
  EXPECT_EQ(answer(proj, "1.2|raid1|64K", "create_mdadm", &caller).rfind("RESULT\n0\tOK", 0), 0u);
  EXPECT_EQ(c.seen.at(0), "nested m0.img rw");
  EXPECT_EQ(c.seen.at(1), "top m0.img rw");
  c.seen.clear();
  (void)answer(proj, nullptr, "show_info", &caller);
  EXPECT_EQ(c.seen.at(0), "nested m0.img ro");
  c.refuse = "m1.img";
  const std::string out = answer(proj, nullptr, "show_info", &caller);
  EXPECT_EQ(out.rfind("RESULT\n-1\tAccess denied: " + t.sub("m1.img") + "\n", 0), 0u) << out;
}

}  // namespace
