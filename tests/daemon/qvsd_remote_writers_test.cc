// Writers that reach one storage by different routes through running qvsd instances, each its
// own connection of the client library: a 4096-byte-sector device written locally and through
// remote-disk URLs of another spelling or of a second instance keeps every acknowledged byte;
// two projects of one RAID set whose remote members are spelled differently keep the parity and
// the mirrors right (recomputed and compared on the member files), and so do two sets that name
// one member locally and through another instance; a set with a member that the instance opening
// it serves itself is refused at its open; a remote member's failure outlives its server's
// restart and holds through another server of the host; a remote device whose serving side
// cannot flush what it acknowledged fails the fsync and the close; and what a server answers of
// itself (the "info" reply, its ids only when asked) and of an open handle ("finfo") is checked
// by the Python peer against stat.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "daemon/qvsd_remote_sets.h"
#include "libblock/bd_order.h"
#include "libpal/os/os_flags.h"
#include "libqvproto/qvp_proto.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

namespace qv_remote_writers {

using qv_remote::differing;
using qv_remote::fill_fs;
using qv_remote::kRo;
using qv_remote::kRw;
using qv_remote::kSector;
using qv_remote::login_url;
using qv_remote::peer_field;
using qv_remote::piece;
using qv_remote::read_through;
using qv_remote::remote_url;
using qv_remote::route;
using qv_remote::run_routes;
using qv_remote::set_project;
using qv_test::cli_session;
using qv_test::kPasswd;
using qv_test::random_bytes;
using qv_test::read_file;
using qv_test::temp_dir;
using qv_test::write_file;

// The instance of the fixture serves the disks and members, which its own directory holds: three
// devices of 4096-byte sectors (virtual file devices, which it loads at start); a second
// instance, started on first use, reaches them through remote-disk URLs.
class RemoteWriters : public qv_test::ClientServiceDaemon {
 protected:
  static constexpr int64_t kDiskSize = 1 << 20;

  RemoteWriters() {
    std::string devs;
    for (int i = 0; i < 3; i++) {
      const std::string n = dir_.sub("v4k" + std::to_string(i) + ".img");
      (void)write_file(n, std::string(kDiskSize, '\0'));
      devs += std::string(devs.empty() ? "" : ",") + R"({"name":")" + n +
              R"(","type":"file","sector_bytes":4096,"info":"4K Disk"})";
    }
    (void)write_file(dir_.sub("vdev.json"), R"({"ver":"t1","dev":[)" + devs + "]}");
  }
  std::string extra_ini() const override {
    return "write_enable=1\nvdev_conf_file=" + dir_.sub("vdev.json") + "\n";
  }
  void TearDown() override {
    qv_test::stop_checked(other_.get());
    ClientServiceDaemon::TearDown();
  }

  // The plain port of the second instance.
  int second() {
    if (!other_) {
      other_port_ = qv_test::free_port();
      other_ = std::make_unique<qv_test::instance>(crt(), key(), other_port_, 0,
                                                   std::vector<std::string>{}, "write_enable=1\n");
      EXPECT_TRUE(other_->wait_ready()) << other_->output();
    }
    return other_port_;
  }

  // An instance of its own on port, which the test stops.
  std::unique_ptr<qv_test::instance> member_server(int port) {
    auto srv = std::make_unique<qv_test::instance>(crt(), key(), port, 0,
                                                   std::vector<std::string>{}, "write_enable=1\n");
    EXPECT_TRUE(srv->wait_ready()) << srv->output();
    return srv;
  }

  temp_dir dir_;
  std::unique_ptr<qv_test::instance> other_;
  int other_port_ = 0;
};

// Two writers, each its own half of one 4096-byte sector a round (sector r in round r), one of
// them through a remote-disk URL: a local writer and one through this instance under another
// host name, two host names, a local writer and one through a second instance. Every half holds
// its writer's last write, read through the serving instance and on the file.
TEST_F(RemoteWriters, LargeSectorWritesKeepEveryWriteWhateverTheRoute) {
  const int s = qvp_;
  const int a = second();
  struct row {
    const char* what;
    std::string disk;
    std::vector<route> routes;
  };
  const std::string d0 = dir_.sub("v4k0.img"), d1 = dir_.sub("v4k1.img"), d2 = dir_.sub("v4k2.img");
  const std::vector<row> rows = {
      {"locally and through this instance as localhost", d0,
       {{s, d0}, {s, remote_url("localhost", s, d0)}}},
      {"through this instance as 127.0.0.1 and as localhost", d1,
       {{s, remote_url("127.0.0.1", s, d1)}, {s, remote_url("localhost", s, d1)}}},
      {"locally and through a second instance", d2, {{s, d2}, {a, remote_url("127.0.0.1", s, d2)}}},
  };
  constexpr int kRounds = static_cast<int>(kDiskSize / kSector);
  const auto plan = [](int w, int r) {
    const int64_t half = kSector / 2;
    return std::vector<piece>{
        {r * kSector + w * half, random_bytes(static_cast<size_t>(half), (w + 1) * 7919u + r)}};
  };
  std::string want;
  for (int r = 0; r < kRounds; r++) want += plan(0, r)[0].data + plan(1, r)[0].data;
  for (const row& k : rows) {
    SCOPED_TRACE(k.what);
    const std::vector<std::string> failed = run_routes(k.routes, kRounds, plan);
    EXPECT_EQ(failed[0], "");
    EXPECT_EQ(failed[1], "");
    const std::string got = read_through(s, k.disk, static_cast<int64_t>(want.size()));
    EXPECT_EQ(differing(got, want, kSector / 2), 0) << "writes lost of " << 2 * kRounds;
    EXPECT_TRUE(read_file(k.disk) == want);
  }
}


// ---- a flush the serving side fails ----

// 4 MiB written through a remote-disk URL to a loop device over a file on a 2 MiB tmpfs, all of
// it acknowledged: the serving side cannot flush half of it, and says so. The fsync fails, and a
// close with no fsync before it fails too, with the serving side's status, whether the URL leads
// back to the instance that opens it or from a second instance to this one.
TEST_F(RemoteWriters, RemoteFlushFailureFailsTheFsyncAndTheClose) {
  const int s = qvp_;
  const int a = second();
  constexpr int64_t kAll = 4 << 20;
  const std::string data = random_bytes(static_cast<size_t>(kAll), 62);
  int k = 0;
  for (const bool via_second : {false, true}) {
    for (const bool fsync_first : {true, false}) {
      SCOPED_TRACE(std::string(via_second ? "through a second instance" : "through itself") +
                   (fsync_first ? ", fsync" : ", close alone"));
      qv_test::tmpfs_mount fs(dir_.sub("small" + std::to_string(k++)), "2m");
      if (!fs.ok()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
      const std::string backing = dir_.sub("small" + std::to_string(k - 1) + "/b.img");
      ASSERT_TRUE(write_file(backing, ""));
      ASSERT_EQ(truncate(backing.c_str(), kAll), 0);
      qv_test::loop_dev loop(backing, 512);
      if (!loop.ok()) GTEST_SKIP() << loop.reason();
      ASSERT_TRUE(loop.hold());
      auto dev = std::make_unique<cli_session>(login_url(via_second ? a : s),
                                               remote_url("127.0.0.1", s, loop.path()), kRw);
      ASSERT_EQ(dev->why, "");
      ASSERT_EQ(qvsd_cli_pwrite(dev->f, data.data(), kAll, 0), kAll) << dev->e.msg;
      if (fsync_first) {
        EXPECT_EQ(qvsd_cli_fsync(dev->f), -1);
      } else {
        EXPECT_EQ(qvsd_cli_close(std::exchange(dev->f, nullptr)), -1);
      }
      EXPECT_EQ(dev->e.code, -250) << dev->e.msg;
      dev.reset();
    }
  }
}

// ---- RAID sets over remote members ----

// Two writers at once through a second instance, each through its own project of one set whose
// members are the same files of this instance, named @127.0.0.1 in one project and @localhost
// in the other. raid5: each writer its own chunk of the same stripe a round, the 8 stripes in
// turn; every stripe's parity, recomputed from the member files by the md layout's oracle,
// stays right. raid1: both writers the same 4 KiB a round; the mirrors stay equal.
TEST_F(RemoteWriters, ProjectsSpellingOneRemoteStorageTwoWaysStayConsistent) {
  const int s = qvp_;
  const int a = second();
  const auto projects = [&](const std::string& name, const std::string& layout, int n,
                            int64_t size) {
    std::vector<std::string> files, by_ip, by_name;
    for (int i = 0; i < n; i++) {
      files.push_back(dir_.sub(name + "_m" + std::to_string(i) + ".img"));
      (void)write_file(files.back(), std::string(static_cast<size_t>(size), '\0'));
      by_ip.push_back(remote_url("127.0.0.1", s, files.back()));
      by_name.push_back(remote_url("localhost", s, files.back()));
    }
    (void)write_file(dir_.sub(name + "_a.qvi"), set_project(layout, by_ip));
    (void)write_file(dir_.sub(name + "_b.qvi"), set_project(layout, by_name));
    return files;
  };
  const std::vector<route> r5 = {{a, dir_.sub("r5_a.qvi")}, {a, dir_.sub("r5_b.qvi")}};
  const std::vector<route> r1 = {{a, dir_.sub("r1_a.qvi")}, {a, dir_.sub("r1_b.qvi")}};
  {
    SCOPED_TRACE("raid5");
    constexpr int kStripes = 8;
    const std::vector<std::string> files = projects("r5", "raid5_ls", 4, kStripes * kSector);
    const auto plan = [](int w, int r) {
      const int64_t stripe = 3 * kSector;
      return std::vector<piece>{{(r % kStripes) * stripe + w * kSector,
                                 random_bytes(kSector, (w + 1) * 104729u + r)}};
    };
    const std::vector<std::string> failed = run_routes(r5, 16 * kStripes, plan);
    EXPECT_EQ(failed[0], "");
    EXPECT_EQ(failed[1], "");
    std::vector<std::string> args = {qv_test::python3(),
                                     qv_test::source_path("tests/tools/md_parity_check.py"),
                                     "5", "2", std::to_string(kSector), "0",
                                     std::to_string(kStripes)};
    args.insert(args.end(), files.begin(), files.end());
    EXPECT_EQ(qv_test::run_capture(args), "stripes=8 mismatches=0\n");
  }
  {
    SCOPED_TRACE("raid1");
    constexpr int kRounds = 64;
    const std::vector<std::string> files = projects("r1", "raid1", 2, kRounds * kSector);
    const auto plan = [](int w, int r) {
      return std::vector<piece>{{r * kSector, random_bytes(kSector, (w + 1) * 15485863u + r)}};
    };
    const std::vector<std::string> failed = run_routes(r1, kRounds, plan);
    EXPECT_EQ(failed[0], "");
    EXPECT_EQ(failed[1], "");
    const std::string m0 = read_file(files[0]), m1 = read_file(files[1]);
    EXPECT_EQ(differing(m0, m1, kSector), 0) << "of " << kRounds << " blocks";
    for (int r = 0; r < kRounds && m0.size() == kRounds * kSector; r++) {
      const std::string got = m0.substr(static_cast<size_t>(r * kSector), kSector);
      EXPECT_TRUE(got == plan(0, r)[0].data || got == plan(1, r)[0].data) << "block " << r;
    }
  }
}

// A set that reaches a member through the instance that opens it would hold the member's bytes
// in the order and wait for its own server to write them there: refused at its open, with the
// member named. raid1 of one disk named locally and through this instance, two mirrors that
// cross (each a disk of its own and the other's through this instance), a raw raid5 set and an
// md raid5 set with one member through this instance.
TEST_F(RemoteWriters, SetWithAMemberThisInstanceServesIsRefused) {
  const int s = qvp_;
  const auto disk = [&](const std::string& n) {
    (void)write_file(dir_.sub(n), std::string(1 << 20, '\0'));
    return dir_.sub(n);
  };
  const std::string x = disk("x.img"), y = disk("y.img");
  std::vector<std::string> m;
  for (int i = 0; i < 4; i++) m.push_back(disk("m" + std::to_string(i) + ".img"));
  ASSERT_EQ(truncate(m[0].c_str(), 8 << 20) | truncate(m[1].c_str(), 8 << 20) |
                truncate(m[2].c_str(), 8 << 20) | truncate(m[3].c_str(), 8 << 20),
            0);
  // md superblocks on the four local members, written by the instance's own "raid" command.
  const std::string md_local = dir_.sub("md_local.qvi");
  ASSERT_TRUE(write_file(md_local, "[base]\ntype=raid_mdadm\n\n[raid_dlist]\n0=" + m[0] + "\n1=" +
                                       m[1] + "\n2=" + m[2] + "\n3=" + m[3] + "\n"));
  {
    pl_errp e{};
    qvsd_cli_ctx* c = qvsd_cli_connect_url(login_url(s).c_str(), &e);
    ASSERT_NE(c, nullptr) << e.msg;
    std::vector<char> out(65536);
    const int n = qvsd_cli_run_shell_cmd(
        c, ("raid -m create_mdadm -p 1.2|raid5_ls|64K " + md_local).c_str(), out.data(),
        out.size());
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(std::max(n, 0))).rfind("RESULT\n0\tOK\n", 0),
              0u);
    (void)qvsd_cli_exit(c);
  }
  const std::string m3_here = remote_url("localhost", s, m[3]);
  struct row {
    const char* what;
    std::string text;
    int member;
  };
  const std::vector<row> rows = {
      {"raid1 of one disk named twice", set_project("raid1", {x, remote_url("127.0.0.1", s, x)}),
       1},
      {"crossing mirrors, first", set_project("raid1", {x, remote_url("localhost", s, y)}), 1},
      {"crossing mirrors, second", set_project("raid1", {remote_url("127.0.0.1", s, x), y}), 0},
      {"raw raid5", set_project("raid5_ls", {m[0], m[1], m[2], m3_here}), 3},
      {"md raid5", "[base]\ntype=raid_mdadm\n\n[raid_dlist]\n0=" + m[0] + "\n1=" + m[1] + "\n2=" +
                       m[2] + "\n3=" + m3_here + "\n",
       3},
  };
  for (const row& k : rows) {
    SCOPED_TRACE(k.what);
    const std::string project = dir_.sub("self.qvi");
    ASSERT_TRUE(write_file(project, k.text));
    cli_session set(login_url(s), project, kRw);
    EXPECT_EQ(set.f, nullptr);
    EXPECT_EQ(set.e.code, -37) << set.e.msg;
    const std::string text = set.e.msg;
    EXPECT_NE(text.find("member " + std::to_string(k.member) + " ["), std::string::npos) << text;
    EXPECT_NE(text.find("is served by this daemon"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPasswd), std::string::npos) << text;
  }
}

// ---- the name of a remote member ----

// The fixture's instance holds a raw raid1 whose member 0 lies on a full tmpfs and is reached
// through instance B: a 4 KiB write fails on member 0 and is acknowledged from member 1. The
// member stays failed for the holder whatever serves it next: after B is killed and started
// again on its port (a new instance id), and when the set names it through the second instance
// of the same host; the set opened again reads the acknowledged bytes, never the old ones that
// member 0 still holds.
TEST_F(RemoteWriters, RemoteMembersFailureOutlivesItsServer) {
  const int b_port = qv_test::free_port();
  std::unique_ptr<qv_test::instance> b = member_server(b_port);
  std::vector<std::unique_ptr<qv_test::tmpfs_mount>> mounts;
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "B killed and started again" : "named through a second instance");
    const std::string tag = restart ? "rs" : "sc";
    mounts.push_back(std::make_unique<qv_test::tmpfs_mount>(dir_.sub(tag + "_fs"), "256k"));
    if (!mounts.back()->ok()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
    const std::string m0 = dir_.sub(tag + "_fs/m0.img"), m1 = dir_.sub(tag + "_m1.img");
    for (const std::string& m : {m0, m1}) {
      ASSERT_TRUE(write_file(m, ""));
      ASSERT_EQ(truncate(m.c_str(), 256 << 10), 0);
    }
    fill_fs(dir_.sub(tag + "_fs"));
    const std::string set = dir_.sub(tag + ".qvi");
    ASSERT_TRUE(write_file(set, set_project("raid1", {remote_url("127.0.0.1", b_port, m0), m1})));
    const std::string data = random_bytes(4096, restart ? 67 : 71);
    {
      cli_session w(login_url(qvp_), set, kRw);
      ASSERT_EQ(w.why, "");
      ASSERT_EQ(qvsd_cli_pwrite(w.f, data.data(), 4096, 0), 4096) << w.e.msg;
    }
    ASSERT_EQ(read_file(m0).substr(0, 4096), std::string(4096, '\0')) << "member 0 took it";
    if (restart) {
      ASSERT_EQ(kill(b->pid(), SIGKILL), 0);
      (void)b->finish();
      b = member_server(b_port);
    } else {
      ASSERT_TRUE(
          write_file(set, set_project("raid1", {remote_url("localhost", second(), m0), m1})));
    }
    EXPECT_TRUE(read_through(qvp_, set, 4096) == data) << "the set opened again";
  }
  qv_test::stop_checked(b.get());
}

// One instance writes, at once, through a raid1 of [m0, m1 through a second instance] and one of
// [m0 through it, m1], the same 4 KiB a round from each: a member reached locally and through
// another instance of the host is one storage, so the writes are ordered and the mirrors end
// equal, each block one writer's.
TEST_F(RemoteWriters, LocalAndRemoteNamesOfOneMemberOrderTogether) {
  constexpr int kRounds = 512;
  const int b = second();
  const std::string m0 = dir_.sub("lr_m0.img"), m1 = dir_.sub("lr_m1.img");
  for (const std::string& m : {m0, m1}) {
    ASSERT_TRUE(write_file(m, std::string(static_cast<size_t>(kRounds * kSector), '\0')));
  }
  ASSERT_TRUE(write_file(dir_.sub("lr_a.qvi"),
                         set_project("raid1", {m0, remote_url("127.0.0.1", b, m1)})));
  ASSERT_TRUE(write_file(dir_.sub("lr_b.qvi"),
                         set_project("raid1", {remote_url("127.0.0.1", b, m0), m1})));
  const auto plan = [](int w, int r) {
    return std::vector<piece>{{r * kSector, random_bytes(kSector, (w + 1) * 7877u + r)}};
  };
  const std::vector<std::string> failed =
      run_routes({{qvp_, dir_.sub("lr_a.qvi")}, {qvp_, dir_.sub("lr_b.qvi")}}, kRounds, plan);
  EXPECT_EQ(failed[0], "");
  EXPECT_EQ(failed[1], "");
  const std::string a = read_file(m0), c = read_file(m1);
  EXPECT_EQ(differing(a, c, kSector), 0) << "of " << kRounds << " blocks";
  for (int r = 0; r < kRounds && a.size() == kRounds * kSector; r++) {
    const std::string got = a.substr(static_cast<size_t>(r * kSector), kSector);
    EXPECT_TRUE(got == plan(0, r)[0].data || got == plan(1, r)[0].data) << "block " << r;
  }
}

// ---- what a server answers of itself and of a handle ----

// A client that reads the server facts as the request is described (the Python peer, "param"
// "") gets their eleven keys in their order and nothing after them; the ids come only to a caller
// that asks: the instance's 32 hex digits, the same on every connection and another for another
// instance, and its kernel's, the boot id as /proc gives it without its dashes, one for both
// instances. The client library asks at its connect and keeps both, while its own facts call
// gets the eleven lines.
TEST_F(RemoteWriters, InfoAnswersTheFactsAndTheIdsOnlyWhenAsked) {
  const std::string facts =
      "ver,plat,arch,bit,order,hostname,log_file,is_root,readonly,allow_lsblk,allow_shell";
  const std::string plain = ops({"info", "info-ask", "other"});
  EXPECT_EQ(plain, "codec errno=0\ninfo errno=0 keys=" + facts +
                       " srv_id=(none) boot_id=(none)\ninfo errno=0 keys=" + facts +
                       " srv_id=(none) boot_id=(none)\n");
  const std::string asked = ops({"info-ask", qvp_info::ASK_IDS});
  const std::string boot = qv_remote::proc_boot_id();
  ASSERT_EQ(boot.size(), 32u);
  const std::string id = peer_field(asked, "srv_id");
  EXPECT_EQ(peer_field(asked, "keys"), facts + ",srv_id,boot_id");
  EXPECT_EQ(id.size(), 32u) << asked;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << asked;
  EXPECT_EQ(peer_field(asked, "boot_id"), boot) << asked;
  EXPECT_EQ(peer_field(ops({"info-ask", qvp_info::ASK_IDS}), "srv_id"), id);
  const std::string other = qv_test::peer_ops_at(second(), {"info-ask", qvp_info::ASK_IDS});
  EXPECT_NE(peer_field(other, "srv_id"), id);
  EXPECT_EQ(peer_field(other, "boot_id"), boot);
  cli_session lib(login_url(qvp_), "/", OS_PF_RO);
  ASSERT_NE(lib.c, nullptr) << lib.e.msg;
  EXPECT_EQ(std::string(lib.c->srv_id), id);
  EXPECT_EQ(std::string(lib.c->boot_id), boot);
  std::vector<char> text(4096);
  ASSERT_EQ(qvsd_cli_info(lib.c, text.data(), static_cast<int>(text.size())), 0) << lib.e.msg;
  const std::string got = text.data();
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 11) << got;
  EXPECT_EQ(got.find("id=["), std::string::npos) << got;
}

// The Python peer's view of "finfo": asked for, a handle's storage named as stat names it (a
// file by device and inode, a host device by its number) and a memory disk, which is its
// handle's own, by nothing; a request as described gets the described fields alone.
TEST_F(RemoteWriters, ServerAnswersEachHandlesStorage) {
  const std::string file = dir_.sub("plain.img");
  ASSERT_TRUE(write_file(file, std::string(1 << 20, 'p')));
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const std::string out =
      ops({"open", file, "0x8001", "finfo", "finfo-ask", "close", "open",
           "dev://umem_disk/?size=1M", "0x8004", "finfo", "finfo-ask", "close"});
  EXPECT_EQ(out.find("finfo errno=0 ident=(none)\n"), out.find("finfo ")) << out;
  const size_t first = out.find("finfo ", out.find("finfo ") + 1);
  const size_t described = out.find("finfo ", first + 1);
  ASSERT_NE(described, std::string::npos) << out;
  EXPECT_EQ(out.find("finfo errno=0 ident=(none)\n", described), described) << out;
  const size_t second_line = out.find("finfo ", described + 1);
  ASSERT_NE(second_line, std::string::npos) << out;
  EXPECT_EQ(out.substr(first, second_line - first).find("finfo errno=0 ident=1:" +
                                                         std::to_string(st.st_dev) + ":" +
                                                         std::to_string(st.st_ino) + "\n"),
            0u)
      << out;
  EXPECT_EQ(out.find("finfo errno=0 ident=0:0:0\n", second_line), second_line) << out;
  qv_test::loop_dev loop(file, 512);
  if (!loop.ok()) GTEST_SKIP() << loop.reason();
  struct stat ds{};
  ASSERT_EQ(stat(loop.path().c_str(), &ds), 0);
  const std::string dev = ops({"open", loop.path(), "0x8001", "finfo-ask", "close"});
  EXPECT_NE(dev.find("finfo errno=0 ident=2:" + std::to_string(ds.st_rdev) + ":0\n"),
            std::string::npos)
      << dev;
}

}  // namespace qv_remote_writers
