// The client's control calls against a scripted loopback server: one table of (call, arguments)
// to the exact request each sends (code, sub-command, data bytes, answer room), the answers they
// read (short, unterminated, longer than the room, malformed), the version gates and the local
// refusals that send nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_ver.h"
#include "libqvsd_cli/internal/sd_cli_comm.h"
#include "libqvsd_cli/sd_client.h"
#include "libqvsd_cli/sd_client_test_peer.h"

using namespace sd_client_test;

namespace {

// A connection and one open file (remote handle 0x2a) on a scripted server of version ver.
struct ctl_conn {
  ctl_conn(std::vector<scripted> script, const char* ver) : srv(std::move(script)) {
    c = raw_conn(srv.port, &err);
    snprintf(c->version, sizeof c->version, "%s", ver);
    c->from_1_5_3 = str_ver_cmp(ver, "1.5.3") >= 0 ? 1 : 0;
    f = static_cast<qvsd_cli_file*>(os_malloc0(sizeof(qvsd_cli_file)));
    f->kind = 1;
    f->conn = c;
    f->fd = 0x2a;
  }
  ~ctl_conn() { close(); }
  // Ends the connection; the server has then seen everything.
  void close() {
    if (c == nullptr) return;
    os_free(f);
    (void)qvsd_cli_exit_local(c);
    c = nullptr;
    srv.finish();
  }
  fake_server srv;
  pl_errp err{};
  qvsd_cli_ctx* c = nullptr;
  qvsd_cli_file* f = nullptr;
};

std::string x2_answer(const std::string& data, int32_t err = 0, const char* text = "") {
  return reply(err, text).bin("data", data).frame();
}

std::string z(const std::string& s) { return s + std::string(1, '\0'); }

struct bytes_case {
  const char* name;
  int code;  // request code: 20 ioctl, 8 ioctl2
  int cmd;
  std::string data;  // the exact data bytes
  int olen;          // ioctl2 answer room (-1: not checked)
  std::function<int(ctl_conn&)> call;
  std::string answer = "";
};

TEST(SdClientCtl, EachCallSendsItsExactText) {
  os_file_attr attr{};
  attr.type = 1;
  attr.mode = 0755;
  attr.mode2 = 0x10;
  attr.ctime = 0x30;
  attr.mtime = 0x20;
  attr.atime = 0x10;
  attr.uid = 7;
  attr.gid = 8;
  static char target[] = "to\\x\ty";
  const std::string at = "1\t1ed\t10\t30\t20\t10\t7\t8";
  os_file_times_arg times{{100, 1}, {200, 2}, {300, 3}};
  const std::vector<bytes_case> cases = {
      {"mkdir", 20, 10013, z("/d"), -1, [](ctl_conn& s) { return qvsd_cli_mkdir(s.c, "/d"); }},
      {"mkdirs", 20, 10042, z("/d/e"), -1, [](ctl_conn& s) { return qvsd_cli_mkdirs(s.c, "/d/e"); }},
      {"rmdir", 20, 10014, z("/d"), -1, [](ctl_conn& s) { return qvsd_cli_rmdir(s.c, "/d"); }},
      {"remove", 20, 10015, z("/f"), -1, [](ctl_conn& s) { return qvsd_cli_remove(s.c, "/f"); }},
      {"rmdir2", 20, 10036, z("/d\t1"), -1, [](ctl_conn& s) { return qvsd_cli_rmdir2(s.c, "/d", 1); }},
      {"remove2", 20, 10037, z("/f\t3"), -1,
       [](ctl_conn& s) { return qvsd_cli_remove2(s.c, "/f", 3); }},
      {"rename", 20, 10016, z("/a\t/b\t1"), -1,
       [](ctl_conn& s) { return qvsd_cli_rename(s.c, "/a", "/b", 1); }},
      {"set_attrib", 20, 10018, z("/a\t32"), -1,
       [](ctl_conn& s) { return qvsd_cli_set_attrib(s.c, "/a", 32); }},
      {"access", 20, 10019, z("/a\t4"), -1, [](ctl_conn& s) { return qvsd_cli_access(s.c, "/a", 4); }},
      {"mkdir2", 20, 10020, z("/a\t448"), -1,
       [](ctl_conn& s) { return qvsd_cli_mkdir2(s.c, "/a", 0700); }},
      {"mknod", 20, 10021, z("/n\t8630\t2049"), -1,
       [](ctl_conn& s) { return qvsd_cli_mknod(s.c, "/n", 020666, 2049); }},
      {"mkfifo", 20, 10022, z("/p\t420"), -1,
       [](ctl_conn& s) { return qvsd_cli_mkfifo(s.c, "/p", 0644); }},
      {"link: second argument first", 20, 10023, z("/new\t/old"), -1,
       [](ctl_conn& s) { return qvsd_cli_link(s.c, "/old", "/new"); }},
      {"symlink: second argument first", 20, 10024, z("/ln\tt"), -1,
       [](ctl_conn& s) { return qvsd_cli_symlink(s.c, "t", "/ln"); }},
      {"chmod", 20, 10025, z("/a\t420"), -1, [](ctl_conn& s) { return qvsd_cli_chmod(s.c, "/a", 0644); }},
      {"lchmod", 20, 10026, z("/a\t420"), -1,
       [](ctl_conn& s) { return qvsd_cli_lchmod(s.c, "/a", 0644); }},
      {"chown", 20, 10027, z("/a\t5\t6"), -1, [](ctl_conn& s) { return qvsd_cli_chown(s.c, "/a", 5, 6); }},
      {"lchown", 20, 10028, z("/a\t5\t6"), -1,
       [](ctl_conn& s) { return qvsd_cli_lchown(s.c, "/a", 5, 6); }},
      {"utime", 20, 10029, z("/a\t100\t200\t300\t1\t2\t3"), -1,
       [&](ctl_conn& s) { return qvsd_cli_utime(s.c, "/a", &times); }},
      {"lutime", 20, 10030, z("/a\t100\t200\t300\t1\t2\t3"), -1,
       [&](ctl_conn& s) { return qvsd_cli_lutime(s.c, "/a", &times); }},
      {"truncate", 20, 10035, z("/a\t-1"), -1,
       [](ctl_conn& s) { return qvsd_cli_truncate(s.c, "/a", -1); }},
      {"set_file_stat: path escaped", 20, 10038, z("/a\\tb\t" + at), -1,
       [&](ctl_conn& s) { return qvsd_cli_set_file_stat(s.c, "/a\tb", &attr); }},
      {"create_file_stat: link target escaped", 20, 10040, z("/l\tto\\\\x\\ty\t" + at), -1,
       [&](ctl_conn& s) {
         os_file_attr a = attr;
         a.link_target = target;
         return qvsd_cli_create_file_stat(s.c, "/l", &a);
       }},
      {"create_file_stat_zz", 20, 10041, z("a\\0b\\0\\0\t\t" + at), -1,
       [&](ctl_conn& s) { return qvsd_cli_create_file_stat_zz(s.c, "a\0b\0", &attr); }},
      {"fset_attr", 20, 10039, z(at), -1, [&](ctl_conn& s) { return qvsd_cli_fset_attr(s.f, &attr); }},
      {"set_name", 20, 10101, z("n\t1"), -1, [](ctl_conn& s) { return qvsd_cli_set_name(s.f, "n", 1); }},
      {"fchmod", 20, 10102, z("384"), -1, [](ctl_conn& s) { return qvsd_cli_fchmod(s.f, 0600); }},
      {"fchown", 20, 10103, z("1\t2"), -1, [](ctl_conn& s) { return qvsd_cli_fchown(s.f, 1, 2); }},
      {"close_del", 20, 10104, z("1"), -1, [](ctl_conn& s) { return qvsd_cli_close_del(s.f, 1); }},
      {"update force", 20, 10200, z("force"), -1, [](ctl_conn& s) { return qvsd_cli_update(s.c, 1); }},
      {"update", 20, 10200, "", -1, [](ctl_conn& s) { return qvsd_cli_update(s.c, 0); }},
      {"rtt probe", 20, 10002, "", -1, [](ctl_conn& s) { return qvsd_cli_rtt_probe(s.c); }},
      {"conf_get", 8, 10, "", 4095,
       [](ctl_conn& s) {
         char out[4096];
         return qvsd_cli_conf_get(s.c, out, sizeof out) == 3 ? 0 : -1;
       },
       "a=1"},
      {"var_get", 8, 12, z("uid\troot"), 63,
       [](ctl_conn& s) {
         char out[64];
         return qvsd_cli_var_get(s.c, "uid", "root", out, sizeof out) == 1 && out[0] == '0' ? 0 : -1;
       },
       "0"},
      {"statvfs", 8, 10001, z("/"), 4095,
       [](ctl_conn& s) {
         uint64_t v[11] = {};
         return qvsd_cli_statvfs(s.c, "/", v) == 0 && v[0] == 4096 && v[10] == 255 ? 0 : -1;
       },
       z("4096\t4096\t1\t2\t3\t4\t5\t6\t7\t8\t255")},
      {"readlink", 8, 10002, z("/l"), 99,
       [](ctl_conn& s) {
         char out[100];
         return qvsd_cli_readlink(s.c, "/l", out, sizeof out) == 3 && strcmp(out, "tgt") == 0 ? 0 : -1;
       },
       "tgt"},
      {"llistxattr", 8, 10003, z("/a"), 100,
       [](ctl_conn& s) {
         char out[100];
         return qvsd_cli_llistxattr(s.c, "/a", out, sizeof out) == 8 ? 0 : -1;
       },
       std::string("user.a\0\0", 8)},
      {"lgetxattr", 8, 10004, z("/a\tuser.a"), 16,
       [](ctl_conn& s) {
         char out[16];
         return qvsd_cli_lgetxattr(s.c, "/a", "user.a", out, sizeof out) == 2 ? 0 : -1;
       },
       "v1"},
      {"lremovexattr", 8, 10005, z("/a\tuser.a"), 0,
       [](ctl_conn& s) { return qvsd_cli_lremovexattr(s.c, "/a", "user.a"); }},
      {"file_ldirent: escaped path, hex flags", 8, 10006, z("/a\\tb\t1f"), 0x80000,
       [](ctl_conn& s) {
         os_dirent d{};
         return qvsd_cli_file_ldirent(s.c, "/a\tb", 0x1f, &d) == 0 && d.st.size == 5 &&
                        strcmp(d.name, "b") == 0
                    ? 0
                    : -1;
       },
       z("2\t420\t0\t0\t1\t2\t3\t5\t0\t0\t0\t1\t2\t3\t4\t4096\t8\tb\t\nX")},
      {"cdir", 8, 10007, z("/x\t2"), 63,
       [](ctl_conn& s) {
         char buf[64] = "/x";
         return qvsd_cli_cdir(s.c, buf, sizeof buf, "2") == 0 && strcmp(buf, "/y") == 0 ? 0 : -1;
       },
       z("/y")},
      {"realpath", 8, 10008, z("a\tb"), 63,
       [](ctl_conn& s) {
         char out[64];
         return qvsd_cli_realpath(s.c, "a", "b", out, sizeof out) >= 0 ? 0 : -1;
       },
       z("/r/a")},
      {"umask", 8, 10009, z("12"), 63,
       [](ctl_conn& s) {
         uint32_t old = 0;
         return qvsd_cli_umask(s.c, 022, &old) == 0 && old == 077 ? 0 : -1;
       },
       z("3f")},
      {"crc32", 8, 10010, z("/f"), 63,
       [](ctl_conn& s) {
         uint32_t v = 0;
         return qvsd_cli_get_crc32(s.c, "/f", &v) == 0 && v == 0xcbf43926u ? 0 : -1;
       },
       z("cbf43926")},
      {"smart_scan", 8, 10100, z("--scan"), 99,
       [](ctl_conn& s) {
         char out[100];
         return qvsd_cli_smart_scan(s.c, out, sizeof out) >= 0 ? 0 : -1;
       }},
      {"smart_info", 8, 10100, z("--smart=on -j -a /dev/sda"), 99,
       [](ctl_conn& s) {
         char out[100];
         return qvsd_cli_smart_info(s.c, "/dev/sda", out, sizeof out) >= 0 ? 0 : -1;
       }},
      {"smart_test", 8, 10100, z("-t force -t short /dev/sda"), 99,
       [](ctl_conn& s) {
         char out[100];
         return qvsd_cli_smart_test(s.c, "/dev/sda", "short", out, sizeof out) >= 0 ? 0 : -1;
       }},
      {"smart_abort", 8, 10100, z("-X /dev/sda"), 99,
       [](ctl_conn& s) {
         char out[100];
         return qvsd_cli_smart_abort(s.c, "/dev/sda", out, sizeof out) >= 0 ? 0 : -1;
       }},
      {"run_shell_cmd", 8, 10101, z("echo a"), 99,
       [](ctl_conn& s) {
         char out[100];
         return qvsd_cli_run_shell_cmd(s.c, "echo a", out, sizeof out) == 2 ? 0 : -1;
       },
       "a\n"},
      {"hash_init: handle in hex", 8, 10103, z("2a\t3\t65536\t1\tsaved"), 0,
       [](ctl_conn& s) { return qvsd_cli_hash_init(s.f, 3, 0x100010000ull, 1, "saved"); }},
      {"hash_cal", 8, 10104, z("4096\t512"), 99,
       [](ctl_conn& s) {
         char out[100];
         return qvsd_cli_hash_cal(s.f, 4096, 512, out, sizeof out) == 2 ? 0 : -1;
       },
       "st"},
      {"hash_get: bytes as given", 8, 10105, z("2"), 32,
       [](ctl_conn& s) {
         uint8_t out[32];
         return qvsd_cli_hash_get(s.f, 2, out, sizeof out) == 4 && out[1] == 0 ? 0 : -1;
       },
       std::string("\x01\x00\x02\x03", 4)},
      {"hash_get2", 8, 10113, "", 99,
       [](ctl_conn& s) {
         char out[100];
         return qvsd_cli_hash_get2(s.f, out, sizeof out) >= 0 ? 0 : -1;
       }},
      {"hash_support_flags", 8, 10110, "", 255,
       [](ctl_conn& s) {
         uint64_t m = 0;
         return qvsd_cli_hash_support_flags(s.f, &m) == 0 && m == 0x7ff ? 0 : -1;
       },
       z("7ff")},
      {"bcount_init", 8, 10106, z("2a\t0\t4096\t1\t"), 0,
       [](ctl_conn& s) { return qvsd_cli_bcount_init(s.f, 0, 4096, 1, nullptr); }},
      {"bcount_cal", 8, 10107, z("0\t8192"), 99,
       [](ctl_conn& s) {
         char out[100];
         return qvsd_cli_bcount_cal(s.f, 0, 8192, out, sizeof out) >= 0 ? 0 : -1;
       }},
      {"pwritex_init", 8, 10109, z("2a\t256\t65536"), 0,
       [](ctl_conn& s) { return qvsd_cli_pwritex_init(s.f, 256, 65536); }},
      {"pwritex", 8, 10108, z("512\t1000"), 511,
       [](ctl_conn& s) { return qvsd_cli_pwritex(s.f, 0x41, 1000, 512) == 1000 ? 0 : -1; },
       z("1000")},
      {"chain_read: the list as it is", 8, 10114, std::string("\0\1\2\3", 4), 64,
       [](ctl_conn& s) {
         char out[64];
         return qvsd_cli_chain_read(s.f, "\0\1\2\3", 4, out, sizeof out) == 5 ? 0 : -1;
       },
       "abcde"},
      {"chain_write", 8, 10115, "LIST", 8,
       [](ctl_conn& s) {
         char out[8];
         return qvsd_cli_chain_write(s.f, "LIST", 4, out, sizeof out) >= 0 ? 0 : -1;
       }},
      {"vss_mount", 8, 10111, z("C:"), 4095,
       [](ctl_conn& s) {
         char out[4096];
         return qvsd_cli_vss_mount(s.c, "C:", out, sizeof out) >= 0 ? 0 : -1;
       }},
      {"vss_umount", 8, 10112, "", 0, [](ctl_conn& s) { return qvsd_cli_vss_umount(s.c); }},
      {"rdir_open", 8, 10120, z("/a\\tb\t11\t3\tx\\ty\t\t\t\t\tplain\t9"), 0,
       [](ctl_conn& s) {
         qvsd_cli_rdir_opt o{0x11, 3, 9, "plain", {"x\ty", nullptr, nullptr, nullptr, nullptr}};
         return qvsd_cli_rdir_open(s.c, "/a\tb", &o);
       }},
      {"rdir_close", 8, 10121, "", 0, [](ctl_conn& s) { return qvsd_cli_rdir_close(s.c); }},
      {"rdir_enum_dir", 8, 10122, z("sub"), 0,
       [](ctl_conn& s) { return qvsd_cli_rdir_enum_dir(s.c, "sub"); }},
      {"rdir_read_dlist", 8, 10123, "", 99,
       [](ctl_conn& s) {
         char out[100];
         return qvsd_cli_rdir_read_dlist(s.c, out, sizeof out) == 4 ? 0 : -1;
       },
       "list"},
      {"mfile_open", 8, 10130, z("1\t2\t3\ta\tb\tc\td"), 0,
       [](ctl_conn& s) {
         qvsd_cli_mfile_opt o{1, 2, 3, {10, 11, 12, 13}};
         return qvsd_cli_mfile_open(s.c, &o);
       }},
      {"mfile_close", 8, 10131, "", 0, [](ctl_conn& s) { return qvsd_cli_mfile_close(s.c); }},
      {"mfile_get_list_ret", 8, 10132, z(""), 99,
       [](ctl_conn& s) {
         char out[100];
         return qvsd_cli_mfile_get_list_ret(s.c, out, sizeof out, nullptr) >= 0 ? 0 : -1;
       }},
      {"mfile list: name and text", 8, 10133, z("n\\tm\tt\\tu"), 0,
       [](ctl_conn& s) { return cli_mfile_add_list(s.c, 10133, "n\tm", "t\tu"); }},
      {"mfile list: name alone keeps its tab", 8, 10134, z("n\t"), 0,
       [](ctl_conn& s) { return cli_mfile_add_list(s.c, 10134, "n", nullptr); }},
      {"mfile list: no name", 8, 10135, z("\tt"), 0,
       [](ctl_conn& s) { return cli_mfile_add_list(s.c, 10135, nullptr, "t"); }},
      {"mfile list 10138: the text is never sent", 8, 10138, z("n\t"), 0,
       [](ctl_conn& s) { return cli_mfile_add_list(s.c, 10138, "n", "t"); }},
      {"generic ioctl2, answer cut to olen", 8, 4242, "ab", 3,
       [](ctl_conn& s) {
         char out[8] = "-------";
         int n = -1;
         return qvsd_cli_ioctl2(s.c, 4242, "ab", 2, out, 3, &n) == 0 && n == 3 &&
                        memcmp(out, "xyz-", 4) == 0
                    ? 0
                    : -1;
       },
       "xyzw"},
  };
  for (const bytes_case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string rep = k.code == 8 ? x2_answer(k.answer) : reply().frame();
    ctl_conn s({{rep}}, "1.8.13");
    EXPECT_EQ(k.call(s), 0) << s.err.msg;
    s.close();
    const auto seen = s.srv.seen_requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, k.code);
    EXPECT_EQ(req_int(seen[0], "cmd", I32), k.cmd);
    EXPECT_EQ(req_bin(seen[0], "data"), k.data);
    if (k.code == 8 && k.olen >= 0) {
      EXPECT_EQ(req_int(seen[0], "olen", I32), k.olen);
    }
    if (k.code == 20) {
      EXPECT_EQ(req_int(seen[0], "len", I32), static_cast<int64_t>(k.data.size()));
    }
  }
}

// A file-list read that asks to learn of a command's end sends "list_end" 1 beside the request's
// fields and reads the reply's "list_end"; a server that answers without it tells no end. The
// read as described sends no such field.
TEST(SdClientCtl, FileListReadAsksForTheEndOnlyWhenCalledToTell) {
  struct end_case {
    const char* name;
    std::string reply;
    int ret, ended;
  };
  const end_case cases[] = {
      {"results and the end", reply().bin("data", "-2\t").u32("list_end", 1).frame(), 3, 1},
      {"the end alone", reply().bin("data", "").u32("list_end", 1).frame(), 0, 1},
      {"results, no end yet", reply().bin("data", "0\t").u32("list_end", 0).frame(), 2, 0},
      {"a server that does not tell it", x2_answer(""), 0, 0},
      {"an error", reply(-2, "no file-list job").bin("data", "").u32("list_end", 1).frame(), -1,
       0},
  };
  for (const end_case& k : cases) {
    SCOPED_TRACE(k.name);
    ctl_conn s({{k.reply}}, "1.8.13");
    char out[100];
    int ended = -1;
    EXPECT_EQ(qvsd_cli_mfile_get_list_ret_end(s.c, out, sizeof out, "lbl", &ended), k.ret);
    EXPECT_EQ(ended, k.ended);
    s.close();
    const auto seen = s.srv.seen_requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(req_int(seen[0], "cmd", I32), 10132);
    EXPECT_EQ(req_bin(seen[0], "data"), z("lbl"));
    EXPECT_EQ(req_int(seen[0], "olen", I32), 99);
    EXPECT_EQ(req_int(seen[0], "list_end", I32), 1);
  }
  ctl_conn s({{x2_answer("0\t")}}, "1.8.13");
  char out[100];
  EXPECT_EQ(qvsd_cli_mfile_get_list_ret(s.c, out, sizeof out, "lbl"), 2);
  s.close();
  const auto seen = s.srv.seen_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(req_int(seen[0], "list_end", I32), INT64_MIN);
}

// Answers that are short, unterminated, longer than the room or malformed.
TEST(SdClientCtl, AnswersAreReadWithinTheirLength) {
  struct answer_case {
    const char* name;
    std::string answer;
    std::function<void(ctl_conn&)> run;
  };
  const answer_case cases[] = {
      {"unterminated text cut to the room and terminated", "abcdef",
       [](ctl_conn& s) {
         char out[4] = {'x', 'x', 'x', 'x'};
         EXPECT_EQ(qvsd_cli_readlink(s.c, "/l", out, sizeof out), 3);
         EXPECT_STREQ(out, "abc");
       }},
      {"statvfs with ten figures", z("1\t2\t3\t4\t5\t6\t7\t8\t9\t10"),
       [](ctl_conn& s) {
         uint64_t v[11] = {};
         EXPECT_EQ(qvsd_cli_statvfs(s.c, "/", v), -1);
         EXPECT_EQ(s.err.code, -466);
       }},
      {"statvfs with a word", z("1\t2\t3\t4\t5\t6\t7\t8\t9\t10\tx"),
       [](ctl_conn& s) {
         uint64_t v[11] = {};
         EXPECT_EQ(qvsd_cli_statvfs(s.c, "/", v), -1);
       }},
      {"crc32 not hex", z("zz"),
       [](ctl_conn& s) {
         uint32_t v = 0;
         EXPECT_EQ(qvsd_cli_get_crc32(s.c, "/f", &v), -1);
         EXPECT_EQ(s.err.code, -466);
       }},
      {"pattern write count above the length", z("5000"),
       [](ctl_conn& s) { EXPECT_EQ(qvsd_cli_pwritex(s.f, 0, 1000, 0), -1); }},
      {"listing line cut short", z("2\t420\t0"),
       [](ctl_conn& s) {
         os_dirent d{};
         EXPECT_EQ(qvsd_cli_file_ldirent(s.c, "/a", 0, &d), -1);
         EXPECT_EQ(s.err.code, -466);
       }},
      {"empty answer", "",
       [](ctl_conn& s) {
         uint64_t m = 0;
         EXPECT_EQ(qvsd_cli_hash_support_flags(s.f, &m), -1);
       }},
  };
  for (const answer_case& k : cases) {
    SCOPED_TRACE(k.name);
    ctl_conn s({{x2_answer(k.answer)}}, "1.8.13");
    k.run(s);
  }
  // An error answer gives the server's status and text.
  ctl_conn s({{x2_answer("", -2, "Invalid parameter.")}}, "1.8.13");
  char out[16];
  EXPECT_EQ(qvsd_cli_readlink(s.c, "/l", out, sizeof out), -1);
  EXPECT_EQ(s.err.code, -2);
  EXPECT_STREQ(s.err.msg, "Invalid parameter.");
}

// Calls that end before anything is sent: version gates and refused arguments.
TEST(SdClientCtl, GatesAndRefusalsSendNothing) {
  struct gate_case {
    const char* name;
    const char* ver;
    int code;  // the error record's status; 0: success without a request
    std::function<int(ctl_conn&)> call;
  };
  const gate_case cases[] = {
      {"hash flags above 0x3ff on 1.6.2", "1.6.2", -12,
       [](ctl_conn& s) { return qvsd_cli_hash_init(s.f, 0x400, 0, 0, nullptr); }},
      {"hashing on 1.5.8", "1.5.8", -12,
       [](ctl_conn& s) { return qvsd_cli_hash_init(s.f, 1, 0, 0, nullptr); }},
      {"byte counting on 1.6.1", "1.6.1", -12,
       [](ctl_conn& s) { return qvsd_cli_bcount_init(s.f, 0, 0, 0, nullptr); }},
      {"hash mask on 1.6.2 without a request", "1.6.2", 0,
       [](ctl_conn& s) {
         uint64_t m = 0;
         return qvsd_cli_hash_support_flags(s.f, &m) == 0 && m == 1023 ? 0 : -1;
       }},
      {"results text on 1.6.7", "1.6.7", -12,
       [](ctl_conn& s) {
         char out[8];
         return qvsd_cli_hash_get2(s.f, out, sizeof out);
       }},
      {"read-only test on 1.6.0 without a request", "1.6.0", 0,
       [](ctl_conn& s) {
         int ro = 7;
         return qvsd_cli_is_readonly(s.c, &ro) == 0 && ro == 0 ? 0 : -1;
       }},
      {"pattern write buffer before 1.6.2 does nothing", "1.6.1", 0,
       [](ctl_conn& s) { return qvsd_cli_pwritex_init(s.f, 1, 4096); }},
      {"pattern write on 1.5.1", "1.5.1", -12,
       [](ctl_conn& s) { return static_cast<int>(qvsd_cli_pwritex(s.f, 1, 10, 0)); }},
      {"rmdir2 on 1.7.7", "1.7.7", -12, [](ctl_conn& s) { return qvsd_cli_rmdir2(s.c, "/d", 0); }},
      {"remove2 on 1.7.7", "1.7.7", -12,
       [](ctl_conn& s) { return qvsd_cli_remove2(s.c, "/d", 0); }},
      {"listing job on 1.8.4", "1.8.4", -12,
       [](ctl_conn& s) {
         qvsd_cli_rdir_opt o{};
         return qvsd_cli_rdir_open(s.c, "/", &o);
       }},
      {"listing flag 0x10 on 1.8.7", "1.8.7", -12,
       [](ctl_conn& s) {
         qvsd_cli_rdir_opt o{};
         o.flags = 0x10;
         return qvsd_cli_rdir_open(s.c, "/", &o);
       }},
      {"shadow copy on 1.6.6", "1.6.6", -12,
       [](ctl_conn& s) { return qvsd_cli_vss_mount(s.c, "C:", nullptr, 0); }},
      {"shell on 1.8.6", "1.8.6", -12,
       [](ctl_conn& s) {
         return qvsd_cli_shell_loop(s.c, "a", "b", "c", "d", 1, "sh") != nullptr ? 0 : -1;
       }},
      {"shell not allowed on 1.8.7", "1.8.7", -10,
       [](ctl_conn& s) {
         return qvsd_cli_shell_loop(s.c, "a", "b", "c", "d", 1, "sh") != nullptr ? 0 : -1;
       }},
      {"tab in a name", "1.8.13", -2,
       [](ctl_conn& s) { return qvsd_cli_rename(s.c, "a\tb", "c", 0); }},
      {"line end in a name", "1.8.13", -2,
       [](ctl_conn& s) { return qvsd_cli_chmod(s.c, "a\nb", 0644); }},
      {"CR in an attribute name", "1.8.13", -2,
       [](ctl_conn& s) { return qvsd_cli_lremovexattr(s.c, "/a", "user.\r"); }},
      {"disk-health device as an option", "1.8.13", -2,
       [](ctl_conn& s) { return qvsd_cli_smart_info(s.c, "-d sat", nullptr, 0); }},
      {"disk-health device with a blank", "1.8.13", -2,
       [](ctl_conn& s) { return qvsd_cli_smart_abort(s.c, "/dev/sda -a", nullptr, 0); }},
      {"disk-health device with a quote", "1.8.13", -2,
       [](ctl_conn& s) { return qvsd_cli_smart_info(s.c, "/dev/'sda", nullptr, 0); }},
      {"configuration change over plain qvp", "1.8.13", -10,
       [](ctl_conn& s) { return qvsd_cli_conf_set(s.c, "user=a\npasswd=b"); }},
      {"empty name list", "1.8.13", -1,
       [](ctl_conn& s) {
         os_file_attr a{};
         return qvsd_cli_create_file_stat_zz(s.c, "\0", &a);
       }},
  };
  for (const gate_case& k : cases) {
    SCOPED_TRACE(k.name);
    ctl_conn s({}, k.ver);
    const int rc = k.call(s);
    if (k.code == 0) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(s.err.code, k.code);
      if (k.code == -12) {
        EXPECT_STREQ(s.err.msg, "not supported, please upgrade qvsd to the latest version");
      }
    }
    s.close();
    EXPECT_TRUE(s.srv.seen_requests().empty());
  }
}

// Pattern writes: from 1.6.2 the ioctl2 sub-command, from 1.5.2 to 1.6.1 request 50.
TEST(SdClientCtl, PatternWriteGoesByVersion) {
  ctl_conn s({{reply().u32("len", 700).frame()}}, "1.6.1");
  EXPECT_EQ(qvsd_cli_pwritex(s.f, 0x41, 700, 4096), 700) << s.err.msg;
  s.close();
  const auto seen = s.srv.seen_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, 50);
  EXPECT_EQ(req_int(seen[0], "mode", I32), 0x41);
  EXPECT_EQ(req_int(seen[0], "len", I32), 700);
}

// The read-only test reads "allow_set_readonly" of the configuration text.
TEST(SdClientCtl, ReadOnlyFromTheConfigurationText) {
  for (const char* v : {"0", "1"}) {
    ctl_conn s({{x2_answer(z(std::string("allow_add_user=1\nallow_set_readonly=") + v))}},
               "1.8.13");
    int ro = -1;
    EXPECT_EQ(qvsd_cli_is_readonly(s.c, &ro), 0) << s.err.msg;
    EXPECT_EQ(ro, v[0] == '0' ? 1 : 0);
  }
}

}  // namespace
