// Copies of one md set (its UUID on other files: clones of one template, or of one machine's
// disks) served side by side by a running qvsd: what one copy records (a member it leaves out, a
// member that fails its writes) takes no member of another, whether that copy was open and
// written at the time or opened after. And one set whose members two handles reach by two names
// (a file here also served by a qvsd on another kernel, which names it otherwise) is one set: once
// that server is gone, only one handle writes. Judged by the daemon's own open of every member
// after a restart and by the md driver's assembly of every member (support/md_vm.h). And a set
// whose record waits on a member server that stopped answering holds up no other set: neither the
// sets without metadata, even beside an md set of the all-zero UUID, nor the set a copy was made
// from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "daemon/qvsd_raid_fixture.h"
#include "libblock/bd_order.h"
#include "libpal/basic/pl_endian.h"
#include "libpal/os/os_flags.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_test_faults.h"
#include "support/fs_fixture.h"
#include "support/md_vm.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

// Named: the test programs are built as one unit with the other RAID tests.
namespace raid_copies_daemon {

using qv_test::raid_client;
using qv_test::random_bytes;
using qv_test::read_file;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kBdevRw = OS_PF_RW | OS_PF_BDEV;
constexpr uint32_t kBdevRo = OS_PF_RO | OS_PF_BDEV;
constexpr int64_t kPiece = 64 << 10;
constexpr int kPieces = 8;
constexpr int64_t kLen = kPiece * kPieces;

class RaidCopiesDaemon : public qv_test::RaidFsDaemon {
 protected:
  // The archive's member images of a set copied to files named tag_i.img in to (member 0 in
  // first, when it is given).
  std::vector<std::string> copy_of(const char* archive, const std::string& set, int n,
                                   const std::string& tag, const std::string& first = "") {
    if (unpacked_.count(archive) == 0) {
      EXPECT_TRUE(raid_test::unpack_md_linux(archive_, {}, archive));
      unpacked_[archive] = true;
    }
    std::vector<std::string> files;
    for (int i = 0; i < n; i++) {
      const std::string name = tag + "_" + std::to_string(i) + ".img";
      files.push_back(i == 0 && !first.empty() ? first + "/" + name : dir_.sub(name));
      EXPECT_TRUE(write_file(files.back(),
                             read_file(archive_.sub(set + "." + std::to_string(i) + ".img"))));
    }
    return files;
  }

  // A project of the md set that lists the members of roles (-1: a placeholder).
  std::string project(const std::vector<std::string>& files, const std::vector<int>& roles,
                      const std::string& name) {
    std::vector<std::string> listed;
    for (const int i : roles) {
      listed.push_back(i < 0 ? RAID_MISSING_SLOT : files[static_cast<size_t>(i)]);
    }
    const std::string path = dir_.sub(name + ".qvi");
    EXPECT_TRUE(write_file(path, qv_test::raid_project(true, "", "", listed)));
    return path;
  }

  temp_dir archive_;
  std::map<std::string, bool> unpacked_;
};

enum class cause { left_out, failing };

struct copy_case {
  const char* archive;
  const char* set;
  int n;
  cause how;
};

std::vector<int> every_role(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; i++) v.push_back(i);
  return v;
}

// One set reached by two names: the roles the first handle reaches through a member server
// (the others here), the second handle the other way round.
struct name_case {
  const char* archive;
  const char* set;
  int n;
  std::vector<int> away;  // the roles the first handle reaches through a server
  // 0: a server of this kernel (which gives its files the names they have here); 1: a server of
  // another kernel, which each handle reaches its members through; 2: the first handle's server
  // of another kernel, the second's of a third.
  int kernels;
};

// Three copies of a set md made (raid1, raid10, raid5, raid6; 0.90, 1.0, 1.1 and 1.2
// superblocks). Copy B is opened and written; copy A then records member 0 out, by a project
// that leaves it out (mirrors: a parity set never writes with a member left out) or by a write
// member 0 fails (its file on a full file system, where the write finds a hole); B's writes go
// on, each answered whole, and B reads them. Copy C is opened after A's record and written.
// Then one set (raid1 with 1.2 and 0.90 superblocks, raid10 of four) whose members two handles
// reach by two names: the first reaches member 0 (raid10: 0 and 2) through a member server, the
// second the others, each the rest here; the server is a qvsd of another kernel (a mount
// namespace whose boot id reads another value), or one of two other kernels for each handle, or
// (the control) a qvsd of this kernel. Both write; the servers are killed; the first handle
// writes on, each write answered whole, and the second's writes are all refused: the first failed
// and recorded the members it reached through the server, and the second has no member of those
// roles it may write. A restarted daemon reads B's and C's writes from every member of each, and
// every acknowledged write of the two handles; the md driver takes every member of B and of C in
// sync and reads their writes, leaves the members the first handle lost out of the set of two
// names and reads its acknowledged writes, and its check finds no mismatch.
TEST_F(RaidCopiesDaemon, CopiesAreSetsOfTheirOwnAndTwoNamesOfOneSetAreOne) {
  if (const std::string why = qv_test::md_vm_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr const char* kMain = "md_linux.tar.xz";
  constexpr const char* kMirrors = "md_linux_mirrors.tar.xz";
  const copy_case cases[] = {
      {kMain, "r1_090", 2, cause::left_out},    {kMain, "r1", 2, cause::failing},
      {kMirrors, "r1_10", 2, cause::left_out},  {kMain, "r10_090", 4, cause::failing},
      {kMain, "r10", 4, cause::left_out},       {kMirrors, "r10_11", 4, cause::failing},
      {kMain, "r5_090", 4, cause::failing},     {kMain, "r5_ls", 4, cause::failing},
      {kMain, "r6_ls", 5, cause::failing},
  };
  std::vector<qv_test::md_vm_set> sets;
  std::vector<std::string> want, projects, datas;
  int row = 0;
  for (const copy_case& c : cases) {
    const std::string name =
        std::string(c.set) + (c.how == cause::left_out ? "_left_out" : "_failing");
    SCOPED_TRACE(name);
    const std::string tag = "cp" + std::to_string(row);
    const std::string full = c.how == cause::failing ? small_fs("4m") : "";
    const std::vector<std::string> a = copy_of(c.archive, c.set, c.n, tag + "a", full);
    const std::vector<std::string> b = copy_of(c.archive, c.set, c.n, tag + "b");
    const std::vector<std::string> later = copy_of(c.archive, c.set, c.n, tag + "c");
    std::vector<int> a_roles = every_role(c.n);
    if (c.how == cause::failing) {
      // The first chunk of every member of A zeroed (its parity holds), member 0's a hole that
      // its full file system cannot fill.
      const auto [data_at, chunk] = qv_test::data_and_chunk(a[0]);
      for (const std::string& f : a) qv_test::zero_range(f, data_at, chunk);
      const qv::unique_fd fd(open(a[0].c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_EQ(fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, data_at, chunk), 0);
      qv_test::fill(full);
    } else {
      a_roles.erase(a_roles.begin());
    }
    const std::string pa = project(a, a_roles, tag + "_a");
    const std::string pb = project(b, every_role(c.n), tag + "_b");
    const std::string pc = project(later, every_role(c.n), tag + "_c");
    const std::string data_b = random_bytes(static_cast<size_t>(kLen), 1000 + row);
    const std::string data_c = random_bytes(static_cast<size_t>(kLen), 2000 + row);
    const std::string data_a = random_bytes(4096, 3000 + row++);
    {
      raid_client wb(url(), pb, kBdevRw);
      ASSERT_TRUE(wb.ok()) << wb.error();
      for (int k = 0; k < kPieces; k++) {
        if (k == kPieces / 2) {
          raid_client wa(url(), pa, kBdevRw);
          ASSERT_TRUE(wa.ok()) << wa.error();
          EXPECT_EQ(wa.write(0, data_a), 4096) << wa.error();
          EXPECT_EQ(wa.close(), 0) << wa.error();
        }
        EXPECT_EQ(wb.write(k * kPiece, data_b.substr(static_cast<size_t>(k * kPiece), kPiece)),
                  kPiece)
            << "piece " << k << ": " << wb.error();
      }
      EXPECT_TRUE(wb.read(0, kLen) == data_b) << "copy B as written";
      EXPECT_EQ(wb.close(), 0) << wb.error();
    }
    {
      raid_client wc(url(), pc, kBdevRw);
      ASSERT_TRUE(wc.ok()) << wc.error();
      for (int k = 0; k < kPieces; k++) {
        EXPECT_EQ(wc.write(k * kPiece, data_c.substr(static_cast<size_t>(k * kPiece), kPiece)),
                  kPiece)
            << "piece " << k << ": " << wc.error();
      }
      EXPECT_TRUE(wc.read(0, kLen) == data_c) << "copy C as written";
      EXPECT_EQ(wc.close(), 0) << wc.error();
    }
    for (const auto& [copy, files, data, p] :
         {std::tuple{"beside", b, data_b, pb}, std::tuple{"after", later, data_c, pc}}) {
      sets.push_back(
          qv_test::md_vm_set{name + "_" + copy, files, {{0, static_cast<uint64_t>(kLen)}}, true});
      want.push_back(qv_test::sha256_hex(data, dir_));
      projects.push_back(p);
      datas.push_back(data);
    }
  }
  // No member of either copy is out.
  std::vector<std::vector<std::string>> out(sets.size());
  const name_case named[] = {
      {kMain, "r1", 2, {0}, 1},    {kMain, "r1_090", 2, {0}, 1}, {kMain, "r10", 4, {0, 2}, 1},
      {kMain, "r1", 2, {0}, 2},    {kMain, "r1", 2, {0}, 0},
  };
  for (const name_case& c : named) {
    const std::string name = std::string(c.set) + "_two_names_" + std::to_string(c.kernels);
    SCOPED_TRACE(name);
    const std::string tag = "nm" + std::to_string(row++);
    const std::vector<std::string> files = copy_of(c.archive, c.set, c.n, tag);
    // The member servers: a qvsd of this kernel, or of one or two other kernels.
    std::vector<std::unique_ptr<qv_test::instance>> servers;
    std::vector<int> ports;
    for (int k = 0; k < std::max(c.kernels, 1); k++) {
      ports.push_back(qv_test::free_port());
      servers.push_back(c.kernels == 0
                            ? std::make_unique<qv_test::instance>(crt(), key(), ports.back(), 0,
                                                                  std::vector<std::string>{},
                                                                  "write_enable=1\n")
                            : qv_test::other_kernel_server(crt(), key(), ports.back(),
                                                           static_cast<char>('b' + k), dir_));
      ASSERT_TRUE(servers.back()->wait_ready()) << servers.back()->output();
      const std::string kernel = qv_test::served_kernel(ports.back());
      if (c.kernels == 0) {
        EXPECT_EQ(kernel, bd_kernel_id()) << "the control's server is of this kernel";
      } else {
        EXPECT_EQ(kernel, std::string(32, static_cast<char>('b' + k))) << "another kernel's id";
      }
    }
    const auto served = [&](int k, const std::string& path) {
      return std::string("qvp://") + qv_test::kUser + ":" + qv_test::kPasswd + "@127.0.0.1:" +
             std::to_string(ports[static_cast<size_t>(k)]) + path;
    };
    std::vector<std::string> first, second, gone;
    for (int i = 0; i < c.n; i++) {
      const bool away = std::find(c.away.begin(), c.away.end(), i) != c.away.end();
      first.push_back(away ? served(0, files[i]) : files[i]);
      second.push_back(away ? files[i] : served(c.kernels == 2 ? 1 : 0, files[i]));
      if (away) gone.push_back(files[i]);
    }
    const auto write_project = [&](const std::vector<std::string>& list, const std::string& p) {
      const std::string path = dir_.sub(tag + p + ".qvi");
      EXPECT_TRUE(write_file(path, qv_test::raid_project(true, "", "", list)));
      return path;
    };
    const std::string pa = write_project(first, "_a"), pb = write_project(second, "_b");
    const std::string all = project(files, every_role(c.n), tag + "_all");
    std::string shadow;
    {
      raid_client r(url(), all, kBdevRo);
      ASSERT_TRUE(r.ok()) << r.error();
      shadow = r.read(0, kLen);
      ASSERT_EQ(shadow.size(), static_cast<size_t>(kLen)) << shadow;
    }
    raid_client wa(url(), pa, kBdevRw), wb(url(), pb, kBdevRw);
    ASSERT_TRUE(wa.ok()) << wa.error();
    ASSERT_TRUE(wb.ok()) << wb.error();
    // Pieces 0 and 1 before the servers go; then 2 and 3 of the first handle, answered whole, and
    // 4 and 5 of the second, refused.
    for (const int k : {0, 1, 2, 4, 3, 5}) {
      SCOPED_TRACE(k);
      if (k == 2) {
        for (auto& srv : servers) {
          ASSERT_EQ(kill(srv->pid(), SIGKILL), 0);
          (void)srv->finish();
        }
      }
      raid_client& w = k == 1 || k >= 4 ? wb : wa;
      const std::string data = random_bytes(static_cast<size_t>(kPiece), 4000 + 10 * row + k);
      const int64_t got = w.write(k * kPiece, data);
      if (k < 4) {
        EXPECT_EQ(got, kPiece) << w.error();
        shadow.replace(static_cast<size_t>(k * kPiece), static_cast<size_t>(kPiece), data);
      } else {
        EXPECT_EQ(got, -1) << "a write of the handle that reached the others through the server";
      }
    }
    EXPECT_EQ(wa.close(), 0) << wa.error();
    (void)wb.close();
    sets.push_back(qv_test::md_vm_set{name, files, {{0, static_cast<uint64_t>(kLen)}}, true});
    want.push_back(qv_test::sha256_hex(shadow, dir_));
    projects.push_back(all);
    datas.push_back(shadow);
    out.push_back(gone);
  }
  restart();
  for (size_t i = 0; i < projects.size(); i++) {
    SCOPED_TRACE(sets[i].name);
    raid_client again(url(), projects[i], kBdevRo);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again.read(0, kLen) == datas[i]) << "every member, in a daemon started again";
  }
  qv_test::expect_md_took(sets, out, want);
}

// Gives the 1.2 superblocks of the files the all-zero set UUID, their checksums mended, in place.
void zero_set_uuid(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    const qv::unique_fd fd(open(f.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd) << f;
    std::string sb(MD_SB_SIZE, '\0');
    ASSERT_EQ(pread(fd.get(), sb.data(), sb.size(), MD_SB12_OFFSET),
              static_cast<ssize_t>(MD_SB_SIZE));
    auto* p = reinterpret_cast<uint8_t*>(sb.data());
    memset(p + MD_SB1_OFF_SET_UUID, 0, 16);
    pl_store_le32(p + MD_SB1_OFF_CSUM, mdadm_sb1_csum(p));
    ASSERT_EQ(pwrite(fd.get(), sb.data(), sb.size(), MD_SB12_OFFSET),
              static_cast<ssize_t>(MD_SB_SIZE));
  }
}

// How many times text occurs in the log.
size_t lines_with(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

// One set's member on a second qvsd, which stops answering (SIGSTOP) while two sets wait on it in
// the record of a member they are written without: an md raid1 whose superblocks carry the
// all-zero UUID, and a copy of the raid1 that the test's other work opens, each listing its member
// 0 through the second qvsd (read_timeout=600) and a placeholder. Meanwhile a raid1 without
// metadata and the raid1 the copy was made from are each opened, written, read and closed, through
// connections of their own: every one of those is answered before the member server is let go,
// within three times what the same work took before the server stopped and one second more. Then
// both records land and both waiting writes are answered.
TEST_F(RaidCopiesDaemon, AStalledMemberServerHoldsUpNoOtherSet) {
  const int port = qv_test::free_port();
  qv_test::instance member(crt(), key(), port, 0, {}, "write_enable=1\n");
  ASSERT_TRUE(member.wait_ready()) << member.output();
  constexpr int64_t kMdData = 1 << 20;
  const auto md_files = [&](const std::string& stem) {
    std::vector<std::string> v;
    for (int i = 0; i < 2; i++) {
      v.push_back(dir_.sub(stem + std::to_string(i) + ".img"));
      EXPECT_TRUE(write_file(v.back(), ""));
      EXPECT_EQ(truncate(v.back().c_str(), kMdData + (256 << 10)), 0);
    }
    qv_test::md_create(v, "raid1", 65536);
    return v;
  };
  const std::vector<std::string> z = md_files("z");
  zero_set_uuid(z);
  const std::vector<std::string> s = md_files("s");
  const std::vector<std::string> c = {dir_.sub("c0.img"), dir_.sub("c1.img")};
  for (int i = 0; i < 2; i++) ASSERT_TRUE(write_file(c[i], read_file(s[i])));
  const std::vector<std::string> r = {dir_.sub("r0.img"), dir_.sub("r1.img")};
  for (const std::string& f : r) ASSERT_TRUE(write_file(f, std::string(256 << 10, '\0')));
  const auto served = [&](const std::string& path) {
    return std::string("qvp://") + qv_test::kUser + ":" + qv_test::kPasswd + "@127.0.0.1:" +
           std::to_string(port) + path + "?read_timeout=600";
  };
  const auto write_project = [&](const std::string& name, const std::string& text) {
    const std::string path = dir_.sub(name + ".qvi");
    EXPECT_TRUE(write_file(path, text));
    return path;
  };
  const std::string pz =
      write_project("z", qv_test::raid_project(true, "", "", {served(z[0]), RAID_MISSING_SLOT}));
  const std::string pc =
      write_project("c", qv_test::raid_project(true, "", "", {served(c[0]), RAID_MISSING_SLOT}));
  const std::string ps = write_project("s", qv_test::raid_project(true, "", "", s));
  const std::string pr = write_project("r", qv_test::raid_project(false, "raid1", "64K", r));
  const std::string piece = random_bytes(4096, 41);
  // The other sets' work: "" when every step was answered right.
  const auto others = [&]() -> std::string {
    for (const std::string& p : {pr, ps}) {
      raid_client h(url(), p, kBdevRw);
      if (!h.ok()) return p + ": open: " + h.error();
      if (h.write(8192, piece) != 4096) return p + ": write: " + h.error();
      if (h.read(8192, 4096) != piece) return p + ": read: " + h.error();
      if (h.close() != 0) return p + ": close: " + h.error();
    }
    return "";
  };
  qv_test::stopwatch w;
  ASSERT_EQ(others(), "");
  const double reference_ms = w.ms();
  raid_client wz(url(), pz, kBdevRw), wc(url(), pc, kBdevRw);
  ASSERT_TRUE(wz.ok()) << wz.error();
  ASSERT_TRUE(wc.ok()) << wc.error();
  const std::string kRecording = "written without a member: recording it in the superblocks first";
  const size_t before = lines_with(read_file(srv_->log()), kRecording);
  ASSERT_EQ(kill(member.pid(), SIGSTOP), 0);
  int64_t z_wrote = 0, c_wrote = 0;
  std::vector<std::thread> waiting;
  // However the test ends, the member server answers again and the waiting writes end.
  struct let_go {
    pid_t pid;
    std::vector<std::thread>& t;
    bool armed = true;
    ~let_go() {
      if (armed) kill(pid, SIGCONT);
      for (std::thread& x : t) x.join();
    }
  } on_exit{member.pid(), waiting};
  waiting.emplace_back([&] { z_wrote = wz.write(0, piece); });
  waiting.emplace_back([&] { c_wrote = wc.write(0, piece); });
  QV_ASSERT_EVENTUALLY(lines_with(read_file(srv_->log()), kRecording) >= before + 2);
  std::atomic<bool> done{false};
  std::string why;
  double took_ms = 0;
  std::thread work([&] {
    qv_test::stopwatch t;
    why = others();
    took_ms = t.ms();
    done = true;
  });
  const bool answered = qv_test::wait_until([&] { return done.load(); });
  on_exit.armed = false;
  ASSERT_EQ(kill(member.pid(), SIGCONT), 0);
  work.join();
  for (std::thread& x : waiting) x.join();
  waiting.clear();
  std::cout << "other sets' work: " << took_ms << " ms while a member server was stopped, "
            << reference_ms << " ms before\n";
  EXPECT_TRUE(answered) << "the other sets waited for the stopped member server";
  EXPECT_EQ(why, "");
  QV_EXPECT_TIME_WITHIN(took_ms, reference_ms);
  EXPECT_EQ(z_wrote, 4096) << wz.error();
  EXPECT_EQ(c_wrote, 4096) << wc.error();
  EXPECT_EQ(wz.close(), 0) << wz.error();
  EXPECT_EQ(wc.close(), 0) << wc.error();
  qv_test::stop_checked(&member);
}

}  // namespace raid_copies_daemon
