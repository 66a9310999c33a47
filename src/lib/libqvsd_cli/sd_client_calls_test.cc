// The client's request calls against a scripted loopback server: what each call sends (request
// code and fields) for each server version, how it reads the reply fields, the listing blocks of
// remote directories, packed reads, the login choice, and the replies it must refuse.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/os/os_flags.h"
#include "libpwd/libpwd.h"
#include "libpal/string/str_ver.h"
#include "libqvsd_cli/internal/sd_cli_comm.h"
#include "libqvsd_cli/sd_client.h"
#include "libqvsd_cli/sd_client_test_peer.h"
#include "support/log_capture.h"

using namespace sd_client_test;

namespace {

constexpr int I64 = BLOBMSG_TYPE_INT64;

// A connection handle on a scripted server that says it runs version ver.
struct scripted_conn {
  scripted_conn(std::vector<scripted> script, const char* ver) : srv(std::move(script)) {
    c = raw_conn(srv.port, &err);
    snprintf(c->version, sizeof c->version, "%s", ver);
    c->from_1_5_3 = str_ver_at_least(ver, "1.5.3");
    c->from_1_6_4 = str_ver_at_least(ver, "1.6.4");
    c->from_1_8_2 = str_ver_at_least(ver, "1.8.2");
    c->from_1_8_5 = str_ver_at_least(ver, "1.8.5");
  }
  ~scripted_conn() { (void)qvsd_cli_exit_local(c); }
  static uint8_t str_ver_at_least(const char* v, const char* min) {
    return str_ver_cmp(v, min) >= 0 ? 1 : 0;
  }
  fake_server srv;
  pl_errp err{};
  qvsd_cli_ctx* c = nullptr;
};

std::string stat_reply(bool long_form, int32_t err = 0) {
  reply r(err, err != 0 ? "File not found." : "Success.");
  r.u32("type", 2).u32("attrib_mode", 0100644).u32("uid", 7).u32("gid", 8).u64("len", 12345);
  r.u64("time_access", 100).u64("time_write", 200).u64("time_create", 300);
  if (long_form) {
    r.u32("time_access_ns", 1).u32("time_write_ns", 2).u32("time_create_ns", 3);
    r.u64("st_nlink", 4).u64("st_dev", 5).u64("st_rdev", 6).u64("st_ino", 9);
    r.u64("st_blksize", 4096).u64("st_blocks", 24);
  }
  return r.frame();
}

std::string fd_reply(int64_t fd) { return reply().u64("fd", static_cast<uint64_t>(fd)).frame(); }
std::string ok_reply() { return reply().frame(); }

// One call against the scripted server: the replies, the request codes that must go out, and a
// check of the result and of what was sent.
struct call_case {
  const char* name;
  const char* ver;
  std::vector<std::string> replies;
  std::vector<int> codes;
  std::function<void(scripted_conn&)> run;
};

TEST(SdClientCalls, EachCallSendsItsRequestAndReadsItsReply) {
  const call_case cases[] = {
      {"stat, long form from 1.5.3", "1.8.13", {stat_reply(true)}, {7},
       [](scripted_conn& s) {
         os_stat_info st{};
         ASSERT_EQ(qvsd_cli_stat(s.c, "/a", &st), 0) << s.err.msg;
         EXPECT_EQ(st.size, 12345u);
         EXPECT_EQ(st.mode, 0100644u);
         EXPECT_EQ(st.ctime_ns, 3);
         EXPECT_EQ(st.ino, 9u);
         EXPECT_EQ(st.blocks, 24);
         EXPECT_EQ(req_str(s.srv.seen_requests()[0], "path"), "/a");
       }},
      {"stat against 1.5.2 keeps the caller's link count and devices", "1.5.2",
       {stat_reply(false)}, {6},
       [](scripted_conn& s) {
         os_stat_info st{};
         st.nlink = 77;
         st.dev = 78;
         st.atime_ns = 5;
         ASSERT_EQ(qvsd_cli_stat(s.c, "/a", &st), 0) << s.err.msg;
         EXPECT_EQ(st.nlink, 77u);
         EXPECT_EQ(st.dev, 78u);
         EXPECT_EQ(st.atime_ns, 0);
         EXPECT_EQ(st.mtime, 200);
       }},
      {"lstat, error reply", "1.8.13", {stat_reply(true, -102)}, {28},
       [](scripted_conn& s) {
         os_stat_info st{};
         EXPECT_EQ(qvsd_cli_lstat(s.c, "/gone", &st), -1);
         EXPECT_EQ(s.err.code, -102);
         EXPECT_STREQ(s.err.msg, "File not found.");
       }},
      {"statfs", "1.8.13",
       {reply().u32("flags", 0).u32("name_len", 255).u64("avail_bytes", 1).u64("free_bytes", 2)
            .u64("total_bytes", 3).str("fs_name", std::string(40, 'f')).str("vol_name", "VOL")
            .frame()},
       {5},
       [](scripted_conn& s) {
         os_statfs_info fs{};
         ASSERT_EQ(qvsd_cli_statfs(s.c, "/", &fs), 0) << s.err.msg;
         EXPECT_EQ(fs.name_len, 255u);
         EXPECT_EQ(fs.total_bytes, 3u);
         EXPECT_EQ(std::string(fs.fs_name), std::string(15, 'f'));
         EXPECT_STREQ(fs.vol_name, "VOL");
       }},
      {"lsblk cut to the caller's size", "1.8.13", {reply().str("lsblk", "sda 1T\nsdb 2T\n").frame()},
       {3},
       [](scripted_conn& s) {
         char out[8];
         ASSERT_EQ(qvsd_cli_lsblk(s.c, out, sizeof out), 0) << s.err.msg;
         EXPECT_STREQ(out, "sda 1T\n");
       }},
      {"wopen", "1.8.13", {fd_reply(0x55)}, {24},
       [](scripted_conn& s) {
         qvsd_cli_file* f = qvsd_cli_wopen(s.c, "/w", 0x80000000u, 1, "sd", 3, 0x80, 99);
         ASSERT_NE(f, nullptr) << s.err.msg;
         EXPECT_EQ(f->fd, 0x55);
         EXPECT_EQ(s.c->nfiles, 1u);
         const auto r = s.srv.seen_requests()[0];
         EXPECT_EQ(req_str(r, "path"), "/w");
         EXPECT_EQ(req_int(r, "desire_access", I32), static_cast<int32_t>(0x80000000u));
         EXPECT_EQ(req_int(r, "share_mode", I32), 1);
         EXPECT_EQ(req_str(r, "sec_attrib"), "");
         EXPECT_EQ(req_int(r, "creat_disp", I32), 3);
         EXPECT_EQ(req_int(r, "flag_attrib", I32), 0x80);
         EXPECT_EQ(req_int(r, "temp_handle", I64), 99);
       }},
      {"open2, refused", "1.8.13", {reply(-102, "File not found.").u64("fd", 0).frame()}, {25},
       [](scripted_conn& s) {
         EXPECT_EQ(qvsd_cli_open2(s.c, "/o", 0x4, 0640), nullptr);
         EXPECT_EQ(s.err.code, -102);
         EXPECT_EQ(s.c->nfiles, 0u);
         const auto r = s.srv.seen_requests()[0];
         EXPECT_EQ(req_int(r, "flag", I32), 0x4);
         EXPECT_EQ(req_int(r, "mode", I32), 0640);
       }},
      {"flock and futime2 with nanoseconds", "1.8.13", {fd_reply(3), ok_reply(), ok_reply()},
       {10, 23, 27},
       [](scripted_conn& s) {
         qvsd_cli_file* f = qvsd_cli_open(s.c, "/l", OS_PF_RW);
         ASSERT_NE(f, nullptr);
         ASSERT_EQ(qvsd_cli_flock(f, OS_FILE_LOCK_EXCLUSIVE | OS_FILE_LOCK_NOWAIT, 10, 20), 0);
         os_file_times_arg t{{1, 11}, {2, 22}, {3, 33}};
         ASSERT_EQ(qvsd_cli_futime(f, &t), 0) << s.err.msg;
         const auto r = s.srv.seen_requests();
         EXPECT_EQ(req_int(r[1], "fd", I64), 3);
         EXPECT_EQ(req_int(r[1], "type", I32), 0x12);
         EXPECT_EQ(req_int(r[1], "offset", I64), 10);
         EXPECT_EQ(req_int(r[1], "len", I64), 20);
         EXPECT_EQ(req_int(r[2], "time_write", I64), 2);
         EXPECT_EQ(req_int(r[2], "time_create_ns", I32), 33);
       }},
      {"futime against 1.5.2 sends no nanoseconds", "1.5.2", {fd_reply(3), ok_reply()}, {10, 22},
       [](scripted_conn& s) {
         qvsd_cli_file* f = qvsd_cli_open(s.c, "/l", OS_PF_RW);
         ASSERT_NE(f, nullptr);
         os_file_times_arg t{{1, 11}, {2, 22}, {3, 33}};
         ASSERT_EQ(qvsd_cli_futime(f, &t), 0);
         EXPECT_EQ(req_int(s.srv.seen_requests()[1], "time_access_ns", I32), INT64_MIN);
       }},
      {"lsetxattr sends the value packed with its plain length", "1.8.13",
       {reply().u32("len", 0).frame()}, {9},
       [](scripted_conn& s) {
         const std::string v(300, 'v');
         ASSERT_EQ(qvsd_cli_lsetxattr(s.c, "/x", "user.k", v.data(), 300, 1), 0) << s.err.msg;
         const auto r = s.srv.seen_requests()[0];
         EXPECT_EQ(req_str(r, "name"), "user.k");
         EXPECT_EQ(req_int(r, "len", I32), 300);
         EXPECT_EQ(req_int(r, "flags", I32), 1);
         const std::string packed = req_bin(r, "data");
         std::string plain(300, 0);
         EXPECT_EQ(sdcomp_unpack(&s.c->zc, packed.data(), packed.size(), plain.data(), 300), 300);
         EXPECT_EQ(plain, v);
       }},
      {"pattern write, count above the asked length refused", "1.8.13",
       {fd_reply(3), reply().u32("len", 4096).frame(), reply().u32("len", 4097).frame()},
       {10, 50, 50},
       [](scripted_conn& s) {
         qvsd_cli_file* f = qvsd_cli_open(s.c, "/p", OS_PF_RW);
         ASSERT_NE(f, nullptr);
         int32_t n = 0;
         EXPECT_EQ(cli_pwritx(s.c, f->fd, 0x41, 4096, 512, &n), CLI_OK);
         EXPECT_EQ(n, 4096);
         const auto r = s.srv.seen_requests()[1];
         EXPECT_EQ(req_int(r, "mode", I32), 0x41);
         EXPECT_EQ(req_int(r, "offset", I64), 512);
         EXPECT_EQ(cli_pwritx(s.c, f->fd, 0x41, 4096, 0, &n), CLI_DATA_ERROR);
       }},
      {"close with attributes", "1.8.13", {fd_reply(3), ok_reply()}, {10, 20},
       [](scripted_conn& s) {
         qvsd_cli_file* f = qvsd_cli_open(s.c, "/c", OS_PF_RW);
         ASSERT_NE(f, nullptr);
         os_file_attr a{};
         a.type = 2;
         a.mode = 0644;
         a.mtime = 0x10;
         a.uid = 5;
         ASSERT_EQ(qvsd_cli_close_set_attr(f, &a), 0) << s.err.msg;
         EXPECT_EQ(s.c->nfiles, 0u);
         const auto r = s.srv.seen_requests()[1];
         EXPECT_EQ(req_int(r, "cmd", I32), 10043);
         EXPECT_EQ(req_bin(r, "data"), std::string("2\t1a4\t0\t0\t10\t0\t5\t0") + '\0');
       }},
      {"Windows server: the read time-out goes out before the first read only", "1.8.13",
       {fd_reply(3), ok_reply(), reply().u32("len", 0).u32("flags", 0).bin("data", "").frame(),
        reply().u32("len", 0).u32("flags", 0).bin("data", "").frame()},
       {10, 20, 29, 29},
       [](scripted_conn& s) {
         s.c->windows = 1;
         s.c->read_timeout_ms = 15000;
         qvsd_cli_file* f = qvsd_cli_open(s.c, "/r", OS_PF_RO);
         ASSERT_NE(f, nullptr);
         char b[4];
         EXPECT_EQ(qvsd_cli_pread(f, b, sizeof b, 0), 0) << s.err.msg;
         EXPECT_EQ(qvsd_cli_pread(f, b, sizeof b, 0), 0) << s.err.msg;
         const auto r = s.srv.seen_requests()[1];
         EXPECT_EQ(req_int(r, "cmd", I32), 10100);
         EXPECT_EQ(req_bin(r, "data"), std::string("14000", 6));
       }},
      {"read at an offset against 1.6.3: seek, then read", "1.6.3",
       {fd_reply(3), reply().u64("offset", 77).frame(),
        reply().u32("len", 0).u32("flags", 0).bin("data", "").frame()},
       {10, 15, 12},
       [](scripted_conn& s) {
         qvsd_cli_file* f = qvsd_cli_open(s.c, "/r", OS_PF_RO);
         ASSERT_NE(f, nullptr);
         char b[4];
         EXPECT_EQ(qvsd_cli_pread(f, b, sizeof b, 77), 0) << s.err.msg;
       }},
      {"gates send nothing", "1.6.6", {}, {},
       [](scripted_conn& s) {
         EXPECT_EQ(qvsd_cli_open(s.c, "/v", OS_PF_RO | OS_PF_BAK_VSS), nullptr);
         EXPECT_EQ(s.err.code, -12);
         EXPECT_STREQ(s.err.msg, "not supported, please upgrade qvsd to the latest version");
         EXPECT_EQ(qvsd_cli_opendir2(s.c, "/", nullptr, 0x20), nullptr);
         EXPECT_EQ(s.err.code, -37);
         EXPECT_EQ(qvsd_cli_log_path(s.c), nullptr);
         EXPECT_EQ(s.err.code, -12);
         // The error class of the last status is local.
         s.c->srv_errno = 0;
         int64_t cls = -1;
         ERRP_SET(&s.err, -5, "kept");
         EXPECT_EQ(qvsd_cli_ioctl(s.c, 1, &cls, sizeof cls), 0);
         EXPECT_EQ(cls, 0);
         EXPECT_STREQ(s.err.msg, "kept");
       }},
  };
  for (const call_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<scripted> script;
    for (const std::string& r : tc.replies) script.push_back({r, 0});
    {
      scripted_conn s(std::move(script), tc.ver);
      tc.run(s);
      (void)qvsd_cli_exit_local(s.c);
      s.c = nullptr;
      s.srv.finish();
      EXPECT_EQ(s.srv.codes(), tc.codes);
    }
  }
}

// A read reply carrying the bytes packed with lz4, as the server sends them.
std::string read_reply(const std::string& bytes) {
  zcomp_ex zc{};
  snprintf(zc.name, sizeof zc.name, "lz4");
  EXPECT_EQ(zcomp_open_ex(&zc), 0);
  std::string packed(static_cast<size_t>(zcomp_bound(bytes.size())), 0);
  const int n = sdcomp_pack(&zc, bytes.data(), bytes.size(), packed.data(), packed.size());
  EXPECT_GE(n, 0);
  packed.resize(static_cast<size_t>(n));
  (void)zcomp_close_ex(&zc);
  return reply().u32("len", static_cast<uint32_t>(bytes.size())).u32("flags", 0)
      .bin("data", packed).frame();
}

// A read in transfer-block pieces: one request per piece at the advancing offset, and a short
// answer ends the call.
TEST(SdClientCalls, ReadInPieces) {
  struct {
    const char* name;
    std::vector<std::string> answers;
    int64_t len;
    int64_t want;
    std::vector<int64_t> offsets;
  } cases[] = {
      {"three pieces", {std::string(8, 'a'), std::string(8, 'b'), std::string(4, 'c')}, 20, 20,
       {100, 108, 116}},
      {"a short first answer ends the call", {std::string(5, 'a')}, 20, 5, {100}},
      {"a read of 0 bytes is one request", {""}, 0, 0, {100}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<scripted> script = {{fd_reply(3), 0}};
    std::string expect;
    for (const std::string& a : tc.answers) {
      script.push_back({read_reply(a), 0});
      expect += a;
    }
    scripted_conn s(std::move(script), "1.8.13");
    s.c->block_size = 8;
    qvsd_cli_file* f = qvsd_cli_open(s.c, "/r", OS_PF_RO);
    ASSERT_NE(f, nullptr);
    std::string buf(static_cast<size_t>(tc.len) + 4, '.');
    EXPECT_EQ(qvsd_cli_pread(f, buf.data(), tc.len, 100), tc.want) << s.err.msg;
    EXPECT_EQ(buf.substr(0, expect.size()), expect);
    EXPECT_EQ(buf.substr(static_cast<size_t>(tc.len)), "....");
    EXPECT_EQ(f->pos, 100 + tc.want);
    const auto seen = s.srv.seen_requests();
    ASSERT_EQ(seen.size(), tc.offsets.size() + 1);
    for (size_t i = 0; i < tc.offsets.size(); i++) {
      EXPECT_EQ(seen[i + 1].code, 29);
      EXPECT_EQ(req_int(seen[i + 1], "offset", I64), tc.offsets[i]);
      EXPECT_EQ(req_int(seen[i + 1], "len", I32), std::min<int64_t>(8, tc.len - 8 * static_cast<int64_t>(i)));
    }
  }
}

// A write in pieces answers what landed: the sum of the pieces' counts, up to a piece the server
// took short or refused. A refusal after earlier pieces landed is a short write (the refusal stays
// the last error), never a failure after the device changed; a refusal of the first piece fails.
TEST(SdClientCalls, WriteInPiecesAnswersWhatLanded) {
  auto written = [](uint32_t n) { return reply().u32("len", n).frame(); };
  const std::string refused = reply(-152, "write cache full").u32("len", 0).frame();
  struct {
    const char* name;
    std::vector<std::string> answers;
    int64_t want;
    int last_error;
  } cases[] = {
      {"three pieces", {written(8), written(8), written(4)}, 20, 0},
      {"a short piece ends the call", {written(8), written(3)}, 11, 0},
      {"a refused second piece: what the first landed", {written(8), refused}, 8, -152},
      {"a refused third piece", {written(8), written(8), refused}, 16, -152},
      {"a refused first piece fails", {refused}, -1, -152},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<scripted> script = {{fd_reply(3), 0}};
    for (const std::string& a : tc.answers) script.push_back({a, 0});
    scripted_conn s(std::move(script), "1.8.13");
    s.c->block_size = 8;
    qvsd_cli_file* f = qvsd_cli_open(s.c, "/w", OS_PF_RW);
    ASSERT_NE(f, nullptr);
    const std::string data(20, 'w');
    EXPECT_EQ(qvsd_cli_pwrite(f, data.data(), 20, 100), tc.want) << s.err.msg;
    EXPECT_EQ(s.err.code, tc.last_error) << s.err.msg;
    EXPECT_EQ(f->pos, 100 + std::max<int64_t>(tc.want, 0));
    const auto seen = s.srv.seen_requests();
    ASSERT_EQ(seen.size(), tc.answers.size() + 1);
    for (size_t i = 1; i < seen.size(); i++) {
      EXPECT_EQ(seen[i].code, 30);
      EXPECT_EQ(req_int(seen[i], "offset", I64), 100 + 8 * static_cast<int64_t>(i - 1));
    }
  }
}

// n bytes that no codec packs.
std::string bytes(size_t n) {
  std::string b(n, 0);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<char>((i * 2654435761u) >> 11);
  return b;
}

// b as one literal-only LZ4 block.
std::string literal(const std::string& b) {
  std::string out(static_cast<size_t>(zcomp_bound(b.size())), 0);
  const int n = zcomp_lz4_literal_block(b.data(), b.size(), out.data(), out.size());
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// A plain read's reply in every form the server may give its data: a literal-only LZ4 block (or
// the bytes as they are, with the copy codec) at every edge of the literal head's length goes
// straight to the caller's buffer; a packed block, a data field that is not last, fields in
// another order, a count that disagrees with the block and an error reply take the usual way.
// The caller's buffer holds the bytes and nothing past the length asked for changes.
TEST(SdClientCalls, PlainReadRepliesLandWholeInTheCallersBuffer) {
  constexpr int64_t kAsk = 300000;
  struct read_case {
    std::string name;
    const char* codec;
    std::string want;   // the bytes the call hands out
    std::string frame;  // the reply
    int64_t ret;        // the call's result
  };
  std::vector<read_case> cases;
  for (size_t n : {0u, 1u, 14u, 15u, 16u, 17u, 269u, 270u, 271u, 526u, 300000u}) {
    const std::string b = bytes(n);
    cases.push_back({"literal block of " + std::to_string(n), "lz4", b,
                     reply().u32("len", static_cast<uint32_t>(n)).u32("flags", 0)
                         .bin("data", literal(b)).frame(),
                     static_cast<int64_t>(n)});
    cases.push_back({"copy codec, " + std::to_string(n), "none", b,
                     reply().u32("len", static_cast<uint32_t>(n)).u32("flags", 0)
                         .bin("data", b).frame(),
                     static_cast<int64_t>(n)});
  }
  const std::string text(kAsk, 'q');
  cases.push_back({"packed block", "lz4", text, read_reply(text), kAsk});
  const std::string b = bytes(1000);
  cases.push_back({"data field not last", "lz4", b,
                   reply().u32("len", 1000).u32("flags", 0).bin("data", literal(b))
                       .u32("extra", 1).frame(),
                   1000});
  cases.push_back({"fields in another order", "lz4", b,
                   reply().bin("data", literal(b)).u32("flags", 0).u32("len", 1000).frame(),
                   1000});
  cases.push_back({"count above the block's", "lz4", "",
                   reply().u32("len", 1001).u32("flags", 0).bin("data", literal(b)).frame(), -1});
  cases.push_back({"count above the length asked", "lz4", "",
                   reply().u32("len", kAsk + 1).u32("flags", 0)
                       .bin("data", literal(bytes(kAsk + 1))).frame(),
                   -1});
  cases.push_back({"error reply", "lz4", "",
                   reply(-103, "Path not found.").u32("len", 0).u32("flags", 0)
                       .bin("data", literal("")).frame(),
                   -1});
  for (const read_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    scripted_conn s({{fd_reply(3), 0}, {tc.frame, 0}}, "1.8.13");
    (void)zcomp_close_ex(&s.c->zc);
    snprintf(s.c->zc.name, sizeof s.c->zc.name, "%s", tc.codec);
    ASSERT_EQ(zcomp_open_ex(&s.c->zc), 0);
    s.c->block_size = kAsk;
    qvsd_cli_file* f = qvsd_cli_open(s.c, "/r", OS_PF_RO);
    ASSERT_NE(f, nullptr);
    std::string buf(kAsk + 16, '.');
    EXPECT_EQ(qvsd_cli_pread(f, buf.data(), kAsk, 0), tc.ret) << s.err.msg;
    if (tc.ret >= 0) {
      EXPECT_TRUE(buf.compare(0, tc.want.size(), tc.want) == 0);
    }
    EXPECT_EQ(buf.substr(kAsk), std::string(16, '.'));
  }
}

// The data field of a read reply ends where the message ends only up to its padding: a block of
// any length, whatever padding follows it, goes straight to the caller's buffer (the receive
// says so), and the reply after it is read from its own first byte.
TEST(SdClientCalls, PlainBlocksOfEveryLengthGoStraightToTheCaller) {
  constexpr uint32_t kAsk = 2 << 20;
  std::vector<uint8_t> buf(kAsk + 16);
  for (const char* codec : {"lz4", "none"}) {
    for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 14u, 15u, 16u, 17u, 270u, 271u, 4096u,
                       4097u, 4098u, 4099u, 65537u, kAsk - 2, kAsk - 1, kAsk}) {
      SCOPED_TRACE(std::string(codec) + ", " + std::to_string(n) + " bytes");
      const std::string b = bytes(n);
      const std::string data = std::string(codec) == "lz4" ? literal(b) : b;
      const std::string one = reply().u32("len", n).u32("flags", 0).bin("data", data).frame();
      scripted_conn s({{one, 0}, {one, 0}}, "1.8.13");
      (void)zcomp_close_ex(&s.c->zc);
      snprintf(s.c->zc.name, sizeof s.c->zc.name, "%s", codec);
      ASSERT_EQ(zcomp_open_ex(&s.c->zc), 0);
      for (int k = 0; k < 2; k++) {
        std::fill(buf.begin(), buf.end(), '.');
        ASSERT_EQ(cli_req_begin(s.c), CLI_OK);
        ASSERT_EQ(client_send_request(s.c, qvp_req::pread), CLI_OK);
        int64_t direct = -2;
        uint32_t r = 0;
        ASSERT_EQ(client_recv_read_reply(s.c, buf.data(), kAsk, &direct, &r), CLI_OK) << k;
        EXPECT_EQ(direct, static_cast<int64_t>(n)) << k;
        EXPECT_EQ(std::memcmp(buf.data(), b.data(), n), 0) << k;
        EXPECT_EQ(buf[n], '.') << k;
      }
    }
  }
}

// Listing blocks as the server packs them; the client hands out one entry per line.
std::string block(qvsd_cli_ctx* c, const std::string& text) {
  std::string packed(static_cast<size_t>(zcomp_bound(text.size())), 0);
  const int n = sdcomp_pack(&c->zc, text.data(), text.size(), packed.data(), packed.size());
  EXPECT_GT(n, 0);
  packed.resize(static_cast<size_t>(n));
  return reply().u32("len", static_cast<uint32_t>(text.size())).bin("data", packed).frame();
}

std::string long_line(const std::string& name, const std::string& link = "") {
  return "2\t420\t1\t2\t10\t20\t30\t999\t1\t2\t3\t1\t5\t0\t77\t4096\t8\t" + name + "\t" + link +
         "\n";
}

TEST(SdClientCalls, ListingBlocksAreReadWithinTheirLength) {
  // The replies depend on the connection's codec: build them on a scratch handle of the same kind.
  zcomp_ex zc{};
  snprintf(zc.name, sizeof zc.name, "lz4");
  ASSERT_EQ(zcomp_open_ex(&zc), 0);
  qvsd_cli_ctx tmp{};
  tmp.zc = zc;
  const std::string nul(1, '\0');
  struct {
    const char* name;
    const char* ver;
    std::vector<std::string> blocks;  // texts of the listing blocks
    std::vector<std::string> names;   // entries handed out before the end
    int end_code;                     // error record at the end: 0 end of listing
  } cases[] = {
      {"long form over two blocks", "1.8.13",
       {long_line("a") + long_line("lnk", "/t") + nul, long_line("b") + "\n" + nul},
       {"a", "lnk", "b"}, 0},
      {"short form before 1.5.3", "1.5.2",
       {"1\t493\t0\t0\t1\t2\t3\t4096\tdir\t\n\n" + nul}, {"dir"}, 0},
      {"block without its NUL", "1.8.13", {long_line("a"), "\n"}, {"a"}, 0},
      {"block without a line end", "1.8.13", {long_line("a") + "2\t420" + nul}, {"a"}, -466},
      {"line with missing fields", "1.8.13", {"2\t420\t1\n\n" + nul}, {}, -466},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<scripted> script = {{fd_reply(9), 0}};
    for (const std::string& b : tc.blocks) script.push_back({block(&tmp, b), 0});
    script.push_back({ok_reply(), 0});
    scripted_conn s(std::move(script), tc.ver);
    qvsd_cli_dir_ctx* d = qvsd_cli_opendir(s.c, "/d");
    ASSERT_NE(d, nullptr) << s.err.msg;
    std::vector<std::string> got;
    while (os_dirent* e = qvsd_cli_readdir(d)) {
      got.push_back(e->name);
      if (got.back() == "lnk") {
        EXPECT_STREQ(e->link, "/t");
      }
      if (tc.ver[2] == '8') {
        EXPECT_EQ(e->st.ino, 77u);
        EXPECT_EQ(e->st.size, 999u);
      }
    }
    EXPECT_EQ(got, tc.names);
    EXPECT_EQ(s.err.code, tc.end_code) << s.err.msg;
    EXPECT_EQ(d->count, tc.names.size());
    EXPECT_EQ(qvsd_cli_closedir(d), 0);
    EXPECT_EQ(s.c->ndirs, 0u);
    const auto codes = s.srv.codes();
    EXPECT_EQ(codes.front(), tc.ver[2] == '8' ? 45 : 41);
    EXPECT_EQ(codes.back(), 43);
    EXPECT_EQ(codes[1], tc.ver[2] == '8' ? 44 : 42);
  }
  (void)zcomp_close_ex(&zc);
}

TEST(SdClientCalls, FailedListingReadClosesTheConnection) {
  scripted_conn s({{fd_reply(9), 0}, {reply(-4, "Invalid handle.").u32("len", 0).bin("data", "").frame(), 0}},
                  "1.8.13");
  qvsd_cli_dir_ctx* d = qvsd_cli_opendir(s.c, "/d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(qvsd_cli_readdir(d), nullptr);
  EXPECT_EQ(s.err.code, -4);
  // No socket any more: the close sends nothing and later requests fail as net errors.
  EXPECT_EQ(qvsd_cli_closedir(d), 0);
  os_stat_info st{};
  EXPECT_EQ(qvsd_cli_stat(s.c, "/", &st), -1);
  EXPECT_EQ(s.srv.codes(), (std::vector<int>{45, 44}));
}

TEST(SdClientCalls, PackedReadChecksBothLengths) {
  const std::string data(64, 'z');
  struct {
    const char* name;
    int32_t plain;
    std::string packed;
    int64_t want;
    int code;
  } cases[] = {
      {"packed data copied as it came", 16, std::string(20, 'p'), 16, 0},
      {"packed data above twice the length", 16, std::string(33, 'p'), -1, -1},
      {"plain length above the length", 17, std::string(8, 'p'), -1, -466},
      {"negative plain length", -1, std::string(8, 'p'), -1, -466},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    scripted_conn s({{fd_reply(3), 0},
                     {reply().u32("len", static_cast<uint32_t>(tc.plain)).u32("flags", 0)
                          .bin("data", tc.packed).frame(), 0}},
                    "1.8.13");
    qvsd_cli_file* f = qvsd_cli_open(s.c, "/z", OS_PF_RO);
    ASSERT_NE(f, nullptr);
    std::vector<char> buf(2 * 16 + 8, '\x5a');
    int packed = -1;
    EXPECT_EQ(qvsd_cli_preadz(f, buf.data(), 16, &packed, 100), tc.want);
    EXPECT_EQ(s.err.code, tc.code) << s.err.msg;
    if (tc.want >= 0) {
      EXPECT_EQ(packed, 20);
      EXPECT_EQ(std::string(buf.data(), 20), tc.packed);
    }
    for (size_t i = 32; i < buf.size(); i++) EXPECT_EQ(buf[i], '\x5a');
    EXPECT_EQ(req_int(s.srv.seen_requests()[1], "offset", I64), 100);
    EXPECT_EQ(f->pos, 0);
  }
}

// Watches the blocks the calling thread frees while armed: how many still held one of the
// secrets (the heap hooks pass everything else to the C library).
namespace free_watch {
thread_local const std::vector<std::string>* t_secrets = nullptr;
thread_local int t_hits = 0;
void* on_malloc(size_t n) { return std::malloc(n); }
void* on_realloc(void* p, size_t n) { return std::realloc(p, n); }
void on_free(void* p) {
  if (p != nullptr && t_secrets != nullptr) {
    const size_t n = malloc_usable_size(p);
    for (const std::string& s : *t_secrets)
      if (memmem(p, n, s.data(), s.size()) != nullptr) t_hits++;
  }
  std::free(p);
}
}  // namespace free_watch

// The whole connect sequence against a server that speaks protocol byte 1: over plain qvp the
// password never travels (challenge login) unless the URL allows the stored-password login.
TEST(SdClientCalls, LoginChoiceOverPlainConnection) {
  pl_malloc_init(free_watch::on_malloc, free_watch::on_realloc, free_watch::on_free);
  const std::string cert(256, 'c');
  struct {
    const char* name;
    const char* query;
    std::vector<int> codes;
  } cases[] = {
      {"challenge login by default", "", {1, 90, 91, 20, 4, 20, 20, 20, 2}},
      {"stored-password login when the URL allows it", "?pwd_login=1", {1, 1, 20, 4, 20, 20, 20, 2}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const bool chal = tc.codes[1] == 90;
    std::vector<scripted> script = {{reply(1, "need login").u32("os_type", 2).frame(1), 0}};
    if (chal) {
      script.push_back({reply().u32("ver", 1).str("cert", cert).frame(1), 0});
      script.push_back({reply().frame(1), 0});
    } else {
      script.push_back({reply().u32("os_type", 2).frame(1), 0});
    }
    script.push_back({reply().frame(1), 0});
    script.push_back(
        {reply().str("info", "ver=[1.5.2]\nplat=[windows]\nlog_file=[/l.log]\n").frame(1), 0});
    for (int i = 0; i < 3; i++)
      script.push_back(
          {reply(-12, "unsupported commands, please upgrade qvsd to the latest version").frame(1),
           0});
    fake_server srv(std::move(script));
    pl_errp err{};
    std::string lines;
    {
      log_capture cap;
      qvsd_cli_ctx* c = qvsd_cli_connect_url(("qvp://u:Secr3tPw@127.0.0.1:" +
                                              std::to_string(srv.port) + "/" + tc.query + "")
                                                 .c_str(),
                                             &err);
      ASSERT_NE(c, nullptr) << err.msg;
      EXPECT_EQ(c->proto, 1);
      EXPECT_STREQ(c->version, "1.5.2");
      EXPECT_EQ(c->from_1_5_3, 0);
      EXPECT_EQ(c->windows, 1);
      EXPECT_EQ(qvsd_cli_log_path_supported(c), 0);
      EXPECT_TRUE(c->block_size == 0x200000u || c->block_size == 0x10000u || c->block_size == 0x4000u);
      // Freeing the connection leaves neither the password, its stored form nor the login key
      // in any block it gives back.
      char stored[LIBPWD_HASH_SIZE] = "";
      ASSERT_EQ(libpwd_hash_pwd("Secr3tPw", stored, sizeof stored), 0);
      const std::vector<std::string> secrets = {"Secr3tPw", stored + 5,
                                                chal ? std::string(c->login_key) : "Secr3tPw"};
      EXPECT_EQ(strlen(c->login_key), chal ? 40u : 0u);
      free_watch::t_hits = 0;
      free_watch::t_secrets = &secrets;
      (void)qvsd_cli_exit(c);
      free_watch::t_secrets = nullptr;
      EXPECT_EQ(free_watch::t_hits, 0);
      lines = log_capture::all();
    }
    EXPECT_EQ(lines.find("Secr3tPw"), std::string::npos);
    srv.finish();
    std::string sent;
    for (const auto& r : srv.seen_requests()) sent += r.msg;
    EXPECT_EQ(sent.find("Secr3tPw"), std::string::npos);
    EXPECT_EQ(sent.find("{SHA}") != std::string::npos, !chal);
    EXPECT_EQ(srv.codes(), tc.codes);
  }
}

}  // namespace
