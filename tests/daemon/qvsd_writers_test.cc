// Several writers of one device through a running qvsd, each its own connection of the client
// library (odd writers over "qvps"), taking their rounds in step so that their requests meet:
// writers of one parity RAID set (raid4, raid5, raid6; 4 members, chunk 4 KiB), each its own part
// of the same 8 stripes, leave every stripe's parity right (checked on the member files against
// an independent P and Q) and the set reads what they wrote with each member missing in turn;
// writers of disjoint bytes of the same 4096-byte sectors keep every write the daemon
// acknowledged, on every kind of device whose sectors are read, patched and written back.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "libblock/internal/bd_test_util.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::random_bytes;
using qv_test::read_file;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kBdevRw = OS_PF_RW | OS_PF_BDEV;
constexpr uint32_t kBdevRo = OS_PF_RO | OS_PF_BDEV;

// The bytes writer w writes in round r at its piece k.
std::string piece_bytes(int w, int r, int k, size_t len) {
  return random_bytes(len, static_cast<unsigned>((w + 1) * 1000003 + r * 1009 + k));
}

struct piece {
  int64_t off;
  std::string data;
};

// The device files the writers share: members of RAID sets and 4096-byte-sector disks (virtual
// file devices, which the daemon loads before it starts).
class WritersDaemon : public qv_test::ClientServiceDaemon {
 protected:
  static constexpr int64_t kDiskSize = 1 << 20;

  WritersDaemon() {
    std::string devs;
    for (const char* n : {"v4k.img", "vr4k.img", "vm0.img", "vm1.img"}) {
      (void)write_file(dir_.sub(n), std::string(kDiskSize, '\0'));
      devs += std::string(devs.empty() ? "" : ",") + R"({"name":")" + dir_.sub(n) +
              R"(","type":"file","sector_bytes":4096,"info":"4K Disk"})";
    }
    (void)write_file(dir_.sub("vdev.json"), R"({"ver":"t1","dev":[)" + devs + "]}");
  }
  std::string extra_ini() const override {
    return "write_enable=1\nvdev_conf_file=" + dir_.sub("vdev.json") + "\n";
  }

  std::string url_of(int w) const { return client_url(w % 2 == 1); }

  // Runs n writers on path, rounds in step: round r of every writer begins once every writer
  // has ended round r - 1; plan(w, r) gives writer w's pieces of round r. The failures: "" for
  // a writer whose every write the daemon acknowledged in full.
  template <class Plan>
  std::vector<std::string> run_writers(int n, int rounds, const std::string& path, Plan plan) {
    std::vector<std::string> failed(static_cast<size_t>(n));
    std::barrier sync(n);
    std::vector<std::thread> threads;
    for (int w = 0; w < n; w++) {
      threads.emplace_back([&, w] {
        std::string& why = failed[static_cast<size_t>(w)];
        qv_test::cli_session s(url_of(w), path, kBdevRw);
        why = s.why;
        for (int r = 0; r < rounds; r++) {
          sync.arrive_and_wait();
          for (const piece& p : plan(w, r)) {
            if (!why.empty()) break;
            const auto len = static_cast<int64_t>(p.data.size());
            const int64_t got = qvsd_cli_pwrite(s.f, p.data.data(), len, p.off);
            if (got != len) {
              why = "round " + std::to_string(r) + " off " + std::to_string(p.off) + ": " +
                    std::to_string(got) + " " + s.e.msg;
            }
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return failed;
  }

  // len bytes of path from offset 0, read through the daemon; the error text when the read
  // fails.
  std::string read_dev(const std::string& path, int64_t len) {
    qv_test::cli_session s(client_url(false), path, kBdevRo);
    if (!s.why.empty()) return s.why;
    std::string out(static_cast<size_t>(len), '\0');
    if (qvsd_cli_pread(s.f, out.data(), len, 0) != len) return std::string("read: ") + s.e.msg;
    return out;
  }

  temp_dir dir_;
};

// ---- parity RAID sets ----

constexpr int kMembers = 4;
constexpr int64_t kChunk = 4096;
constexpr int kStripes = 8;
constexpr int kParityRounds = 16 * kStripes;

struct parity_level {
  const char* layout;
  int level;
  int md_layout;
  int data_chunks;  // per stripe
};

void PrintTo(const parity_level& lv, std::ostream* os) { *os << lv.layout; }

// What the independent recomputation of md's parity (tests/tools/md_parity_check.py) says of the
// member files: "stripes=8 mismatches=0" when every stripe's parity is right.
std::string parity_check(const parity_level& lv, const std::vector<std::string>& members) {
  std::vector<std::string> args = {qv_test::python3(),
                                   qv_test::source_path("tests/tools/md_parity_check.py"),
                                   std::to_string(lv.level),
                                   std::to_string(lv.md_layout),
                                   std::to_string(kChunk),
                                   "0",
                                   std::to_string(kStripes)};
  args.insert(args.end(), members.begin(), members.end());
  std::string out = qv_test::run_capture(args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string raid_project(const std::string& layout, const std::vector<std::string>& members) {
  std::string text = "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=" + layout +
                     "\nchunk=4K\n\n[raid_dlist]\n";
  for (size_t i = 0; i < members.size(); i++) {
    text += std::to_string(i) + "=" + members[i] + "\n";
  }
  return text;
}

class ParityWriters : public WritersDaemon, public ::testing::WithParamInterface<parity_level> {};

// Two and four writers, each its own part of the same stripe in a round, the 8 stripes in turn,
// over and over; then the parity on the member files, and the set read whole and with each member
// missing in turn.
TEST_P(ParityWriters, ParityStaysRight) {
  const parity_level& lv = GetParam();
  for (const int writers : {2, 4}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    std::vector<std::string> names;
    for (int i = 0; i < kMembers; i++) {
      names.push_back("p" + std::to_string(i) + ".img");
      ASSERT_TRUE(write_file(dir_.sub(names.back()), std::string(kStripes * kChunk, '\0')));
    }
    const std::string set = dir_.sub("set.qvi");
    ASSERT_TRUE(write_file(set, raid_project(lv.layout, names)));
    const int64_t stripe = lv.data_chunks * kChunk;
    // Each its own chunk where the stripe has enough, else an equal share of the stripe's data.
    const int64_t part = writers <= lv.data_chunks ? kChunk : stripe / writers;
    const auto plan = [&](int w, int r) {
      const int s = r % kStripes;
      return std::vector<piece>{
          {s * stripe + w * part, piece_bytes(w, r, s, static_cast<size_t>(part))}};
    };
    const std::vector<std::string> failed = run_writers(writers, kParityRounds, set, plan);
    for (int w = 0; w < writers; w++) EXPECT_EQ(failed[static_cast<size_t>(w)], "") << w;
    // The stripes as the last round of each left them; parts no writer owns stay zero.
    std::string want(static_cast<size_t>(kStripes * stripe), '\0');
    for (int r = kParityRounds - kStripes; r < kParityRounds; r++) {
      for (int w = 0; w < writers; w++) {
        const piece p = plan(w, r)[0];
        want.replace(static_cast<size_t>(p.off), p.data.size(), p.data);
      }
    }
    std::vector<std::string> files;
    for (const std::string& n : names) files.push_back(dir_.sub(n));
    EXPECT_EQ(parity_check(lv, files), "stripes=8 mismatches=0");
    EXPECT_TRUE(read_dev(set, static_cast<int64_t>(want.size())) == want) << "whole set";
    for (int k = 0; k < kMembers; k++) {
      std::vector<std::string> less = names;
      less[static_cast<size_t>(k)] = "raid://slot/missing";
      const std::string degraded = dir_.sub("less" + std::to_string(k) + ".qvi");
      ASSERT_TRUE(write_file(degraded, raid_project(lv.layout, less)));
      EXPECT_TRUE(read_dev(degraded, static_cast<int64_t>(want.size())) == want)
          << "member " << k << " missing";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, ParityWriters,
                         ::testing::Values(parity_level{"raid4", 4, 0, 3},
                                           parity_level{"raid5_ls", 5, 2, 3},
                                           parity_level{"raid6_ls", 6, 2, 2}),
                         [](const ::testing::TestParamInfo<parity_level>& i) {
                           return std::string(i.param.layout);
                         });

// ---- sectors read, patched and written back ----

constexpr int64_t kSector = 4096;
constexpr int kSectorRounds = static_cast<int>((1 << 20) / kSector);

struct sector_kind {
  std::string what;
  std::string path;
  std::vector<std::string> files;  // files that must hold what was written, besides the reads
};

// Two writers, each its own half of one 4096-byte sector a round (sector r in round r): every
// half holds the last write of its writer, read through the daemon and on the files below.
TEST_F(WritersDaemon, DisjointBytesOfOneSectorKeepEveryWrite) {
  ASSERT_TRUE(write_file(dir_.sub("r4k.qvi"),
                         "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=raid1\n\n[raid_dlist]\n"
                         "0=vm0.img\n1=vm1.img\n"));
  std::vector<sector_kind> kinds = {
      {"virtual file device, 4096-byte sectors", dir_.sub("v4k.img"), {dir_.sub("v4k.img")}},
      {"remote disk of a 4096-byte-sector device",
       std::string("qvp://") + kUser + ":" + kPasswd + "@127.0.0.1:" + std::to_string(qvp_) +
           dir_.sub("vr4k.img"),
       {dir_.sub("vr4k.img")}},
      {"raid1 set over 4096-byte-sector members", dir_.sub("r4k.qvi"),
       {dir_.sub("vm0.img"), dir_.sub("vm1.img")}},
  };
  ASSERT_TRUE(write_file(dir_.sub("loop.img"), std::string(kDiskSize, '\0')));
  bd_test::loop_dev loop(dir_.sub("loop.img"), static_cast<int>(kSector));
  if (loop.ok()) {
    kinds.push_back({"loop device, 4096-byte sectors", loop.path(), {}});
  } else {
    std::cerr << "loop device row left out: " << loop.reason() << "\n";
  }
  const auto plan = [](int w, int r) {
    const int64_t half = kSector / 2;
    return std::vector<piece>{
        {r * kSector + w * half, piece_bytes(w, r, 0, static_cast<size_t>(half))}};
  };
  std::string want;
  for (int r = 0; r < kSectorRounds; r++) want += plan(0, r)[0].data + plan(1, r)[0].data;
  for (const sector_kind& k : kinds) {
    SCOPED_TRACE(k.what);
    const std::vector<std::string> failed = run_writers(2, kSectorRounds, k.path, plan);
    EXPECT_EQ(failed[0], "");
    EXPECT_EQ(failed[1], "");
    const std::string got = read_dev(k.path, static_cast<int64_t>(want.size()));
    int lost = 0;
    for (size_t at = 0; at < want.size() && got.size() == want.size(); at += kSector / 2) {
      lost += got.compare(at, kSector / 2, want, at, kSector / 2) != 0 ? 1 : 0;
    }
    EXPECT_TRUE(got == want) << lost << " of " << 2 * kSectorRounds << " writes lost";
    for (const std::string& f : k.files) EXPECT_TRUE(read_file(f) == want) << f;
  }
}

}  // namespace
