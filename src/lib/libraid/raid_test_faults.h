// What the md superblock tests share beyond raid_test_bed.h: the tools of tests/tools, a set's
// whole contents, the member images Linux's md driver made (testdata), and the seam of the record
// tests: member operations of the block layer whose writes to chosen byte ranges of chosen
// member files fail as a full disk does, whose reads there fail as a vanished device's do, whose
// reads and writes there wait as a stopped server's do, whose every read and write fails as a
// member's whose server went away, or that name a member as another kernel's server names it
// (reached through a link of its own), with the superblock bytes a record
// may change.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "libblock/bd_order.h"
#include "libpal/basic/pl_endian.h"
#include "libpal/env/pl_mutex.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "support/fs_fixture.h"

namespace raid_test {

inline std::string tool(const char* name) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/tools/" + name;
}

// The set's whole contents through raid_pread (empty when the read fails).
inline std::vector<uint8_t> read_all(raid_ctx* r) {
  std::vector<uint8_t> v(static_cast<size_t>(raid_size(r)));
  if (raid_pread(r, v.data(), v.size(), 0) != static_cast<int64_t>(v.size())) v.clear();
  return v;
}

// Unpacks into t the member images that Linux's md driver made (every one, or the named ones) of
// an archive of testdata: "md_linux.tar.xz", or "md_linux_mirrors.tar.xz" (levels 1 and 10 in the
// versions the first lacks, a raid1 of three).
inline ::testing::AssertionResult unpack_md_linux(const qv_test::temp_dir& t,
                                                  const std::vector<std::string>& names = {},
                                                  const char* archive = "md_linux.tar.xz") {
  const char* src = std::getenv("QV_SOURCE_DIR");
  std::vector<std::string> args{
      "tar", "-xJf",
      std::string(src != nullptr ? src : ".") + "/src/lib/libraid/testdata/" + archive, "-C",
      t.path()};
  args.insert(args.end(), names.begin(), names.end());
  int st = -1;
  const std::string msg = qv_test::run_capture(args, &st);
  if (st == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "tar: " << msg;
}

// Copies the n member images of the archive's set (unpacked in from) to files of their own,
// to.sub(prefix + i + ".img"), in role order: their paths.
inline std::vector<std::string> copy_md_linux(const qv_test::temp_dir& from, const std::string& set,
                                              int n, const std::string& prefix,
                                              const qv_test::temp_dir& to) {
  std::vector<std::string> files;
  for (int i = 0; i < n; i++) {
    files.push_back(to.sub(prefix + std::to_string(i) + ".img"));
    const std::string name = set + "." + std::to_string(i) + ".img";
    EXPECT_TRUE(qv_test::write_file(files.back(), qv_test::read_file(from.sub(name))))
        << files.back();
  }
  return files;
}

struct write_fault {
  std::string path;
  int64_t lo, hi;
};
// Handles of two threads share the seam: its tables are kept under g_fault_mu.
inline qv::mutex g_fault_mu;
inline std::vector<write_fault> g_faults GUARDED_BY(g_fault_mu);
// Reads there fail as a member that vanished does ("No such device or address.").
inline std::vector<write_fault> g_read_faults GUARDED_BY(g_fault_mu);
inline std::map<void*, std::string> g_fault_paths GUARDED_BY(g_fault_mu);
inline std::map<void*, int> g_faulted GUARDED_BY(g_fault_mu);  // the status of the last fault

inline void set_faults(std::vector<write_fault> f) {
  const qv::lock l(g_fault_mu);
  g_faults = std::move(f);
}

inline void set_read_faults(std::vector<write_fault> f) {
  const qv::lock l(g_fault_mu);
  g_read_faults = std::move(f);
}

// Member files whose reads and writes fail as those of a member whose server went away do
// ("Device i/o error."), every byte of them.
inline std::vector<std::string> g_gone GUARDED_BY(g_fault_mu);

inline void set_gone(std::vector<std::string> g) {
  const qv::lock l(g_fault_mu);
  g_gone = std::move(g);
}

// Whether the member d is gone; its status recorded for its last error. Called with the lock.
inline bool gone_now(void* d) REQUIRES(g_fault_mu) {
  for (const std::string& p : g_gone) {
    if (g_fault_paths[d] == p) {
      g_faulted[d] = VERR_DEV_IO_ERROR;
      return true;
    }
  }
  return false;
}

// Member paths (symbolic links to the files, which the open follows) that the set names as a
// server on another kernel (the boot id given, 32 hex digits) names its storage: one file reached
// through that kernel carries the name that kernel gives it.
inline std::map<std::string, std::string> g_served_by GUARDED_BY(g_fault_mu);

inline void set_served_by(std::map<std::string, std::string> m) {
  const qv::lock l(g_fault_mu);
  g_served_by = std::move(m);
}

// Reads and writes of chosen byte ranges of chosen member files that wait, as a member whose
// server stopped answering does, until the test lets them go (set_stalls({})); how many wait now.
inline std::vector<write_fault> g_stalls GUARDED_BY(g_fault_mu);
inline int g_stalled GUARDED_BY(g_fault_mu) = 0;
inline std::condition_variable g_stall_cv;

inline void set_stalls(std::vector<write_fault> s) {
  const qv::lock l(g_fault_mu);
  g_stalls = std::move(s);
  g_stall_cv.notify_all();
}

inline int stalled_now() {
  const qv::lock l(g_fault_mu);
  return g_stalled;
}

// Waits while a stall covers the call's bytes on the member d.
inline void stall_if(void* d, size_t len, int64_t off) {
  qv::lock l(g_fault_mu);
  const auto covered = [&] {
    g_fault_mu.assert_held();
    for (const write_fault& f : g_stalls) {
      if (g_fault_paths[d] == f.path && off < f.hi && off + static_cast<int64_t>(len) > f.lo) {
        return true;
      }
    }
    return false;
  };
  if (!covered()) return;
  g_stalled++;
  (void)qv::wait_ms(g_stall_cv, l, -1, [&] { return !covered(); });
  g_stalled--;
}

inline const raid_ops kFaultOps = {
    .open = [](const char* path, uint32_t flags, void* arg, pl_errp* errp) -> void* {
      void* d = raid_bd_ops()->open(path, flags, arg, errp);
      const qv::lock l(g_fault_mu);
      if (d != nullptr) g_fault_paths[d] = path;
      return d;
    },
    .close =
        [](void* d) {
          {
            const qv::lock l(g_fault_mu);
            g_fault_paths.erase(d);
            g_faulted.erase(d);
          }
          return raid_bd_ops()->close(d);
        },
    .last_error =
        [](void* d, pl_errp* errp) {
          {
            const qv::lock l(g_fault_mu);
            if (g_faulted[d] == VERR_DISK_FULL) {
              ERRP_SET(errp, VERR_DISK_FULL, "Disk is full.");
              return 0;
            }
            if (g_faulted[d] == VERR_NO_SUCH_DEVICE) {
              ERRP_SET(errp, VERR_NO_SUCH_DEVICE, "Device i/o: No such device or address.");
              return 0;
            }
            if (g_faulted[d] == VERR_DEV_IO_ERROR) {
              ERRP_SET(errp, VERR_DEV_IO_ERROR, "Device i/o error.");
              return 0;
            }
          }
          return raid_bd_ops()->last_error(d, errp);
        },
    .get_info = [](void* d, os_file_info* info) { return raid_bd_ops()->get_info(d, info); },
    .pwrite = [](void* d, const void* buf, size_t len, int64_t off) -> int64_t {
      stall_if(d, len, off);
      {
        const qv::lock l(g_fault_mu);
        if (gone_now(d)) return -1;
        for (const write_fault& f : g_faults) {
          if (g_fault_paths[d] == f.path && off < f.hi && off + static_cast<int64_t>(len) > f.lo) {
            g_faulted[d] = VERR_DISK_FULL;
            return -1;
          }
        }
        g_faulted[d] = 0;
      }
      return raid_bd_ops()->pwrite(d, buf, len, off);
    },
    .pread = [](void* d, void* buf, size_t len, int64_t off) -> int64_t {
      stall_if(d, len, off);
      {
        const qv::lock l(g_fault_mu);
        if (gone_now(d)) return -1;
        for (const write_fault& f : g_read_faults) {
          if (g_fault_paths[d] == f.path && off < f.hi && off + static_cast<int64_t>(len) > f.lo) {
            g_faulted[d] = VERR_NO_SUCH_DEVICE;
            return -1;
          }
        }
      }
      return raid_bd_ops()->pread(d, buf, len, off);
    },
    .fsync =
        [](void* d) {
          {
            const qv::lock l(g_fault_mu);
            if (gone_now(d)) return -1;
          }
          return raid_bd_ops()->fsync(d);
        },
    .ident =
        [](void* d, bd_ident* id, int64_t* base) {
          const int rc = raid_bd_ops()->ident(d, id, base);
          const qv::lock l(g_fault_mu);
          const auto by = g_served_by.find(g_fault_paths[d]);
          if (rc == 0 && by != g_served_by.end()) *id = bd_ident_served(by->second.c_str(), "", 0, *id);
          return rc;
        },
};

// Byte offsets of a member's superblock that the record may change: 1.x the events, update time,
// checksum and the failed member's role entry; 0.90 the disk count, update time, the three counts,
// checksum, events and checkpoint events, and the failed member's descriptor (at its raid disk).
inline bool may_change(int meta, size_t at, uint32_t failed_number) {
  const auto in = [&](size_t lo, size_t len) { return at >= lo && at < lo + len; };
  if (meta == RAID_META_090) {
    return in(MD_SB0_OFF_NR_DISKS, 4) || in(MD_SB0_OFF_UTIME, 4) || in(MD_SB0_OFF_ACTIVE, 12) ||
           in(MD_SB0_OFF_CSUM, 20) ||
           in(MD_SB0_OFF_DISKS + MD_SB0_DISK_SIZE * failed_number, MD_SB0_DISK_SIZE);
  }
  return in(MD_SB1_OFF_UTIME, 8) || in(MD_SB1_OFF_EVENTS, 8) || in(MD_SB1_OFF_CSUM, 4) ||
         in(MD_SB1_OFF_ROLES + 2 * failed_number, 2);
}

// The superblock the probe finds in a member image.
inline mdadm_probe probe_image(const std::string& img) {
  mdadm_probe p{};
  EXPECT_EQ(mdadm_probe_buf(reinterpret_cast<const uint8_t*>(img.data()), img.size(), &p), 0);
  return p;
}

// A 0.90 member image of a set md made turned into a member of another level, its data all zero
// (which every level's parity holds): the level word, the layout (raid6: left-symmetric; raid4: 0)
// and the checksum.
inline void md090_as_level(const std::string& file, int level) {
  std::string img = qv_test::read_file(file);
  const size_t at = img.size() / 65536 * 65536 - 65536;
  std::fill(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(at), '\0');
  auto* sb = reinterpret_cast<uint8_t*>(img.data()) + at;
  pl_store_le32(sb + MD_SB0_OFF_LEVEL, static_cast<uint32_t>(level));
  pl_store_le32(sb + MD_SB0_OFF_LAYOUT, level == 6 ? 2 : 0);
  pl_store_le32(sb + MD_SB0_OFF_CSUM, mdadm_sb0_csum(sb));
  ASSERT_TRUE(qv_test::write_file(file, img));
}

// Lowers the events count of the member image file by one (and a 0.90 set's checkpoint with it,
// where it equals the count), its checksum mended: the member missed the set's last superblock
// update, which md's assembly still takes as current.
inline void md_one_event_behind(const std::string& file) {
  std::string img = qv_test::read_file(file);
  auto* data = reinterpret_cast<uint8_t*>(img.data());
  mdadm_probe p{};
  ASSERT_EQ(mdadm_probe_buf(data, img.size(), &p), 0) << file;
  ASSERT_GE(p.events, 1u) << file;
  uint8_t* sb = data + p.sb_offset;
  const uint64_t ev = p.events - 1;
  if (p.meta == RAID_META_090) {
    const bool cp =
        pl_load_le32(sb + MD_SB0_OFF_CP_EVENTS_LO) == pl_load_le32(sb + MD_SB0_OFF_EVENTS_LO) &&
        pl_load_le32(sb + MD_SB0_OFF_CP_EVENTS_HI) == pl_load_le32(sb + MD_SB0_OFF_EVENTS_HI);
    for (const size_t at : {MD_SB0_OFF_EVENTS_LO, MD_SB0_OFF_CP_EVENTS_LO}) {
      if (at == MD_SB0_OFF_CP_EVENTS_LO && !cp) continue;
      pl_store_le32(sb + at, static_cast<uint32_t>(ev));
      pl_store_le32(sb + at + 4, static_cast<uint32_t>(ev >> 32));
    }
    pl_store_le32(sb + MD_SB0_OFF_CSUM, mdadm_sb0_csum(sb));
  } else {
    pl_store_le64(sb + MD_SB1_OFF_EVENTS, ev);
    pl_store_le32(sb + MD_SB1_OFF_CSUM, mdadm_sb1_csum(sb));
  }
  ASSERT_TRUE(qv_test::write_file(file, img));
}

}  // namespace raid_test
