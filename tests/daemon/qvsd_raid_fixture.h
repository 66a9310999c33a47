// What the RAID tests through a running qvsd share: the daemon fixture that restarts it (and the
// one whose members lie on small file systems of their own), what the md driver made of sets
// against what was written, one client handle of a path with its reads and writes, the text of a RAID project, what mdadm
// examines on a member, the SHA-256 of bytes as support/md_vm.h reports reads, what the md
// driver made of a set as a failure shows it, and the member files a test prepares: a file
// system filled up, bytes zeroed in place, where an md member's data begin, md superblocks
// written as the "raid" command writes them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "libpal/env/pl_owner.h"
#include "libqvsd_cli/sd_client.h"
#include "libpal/os/os_flags.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "support/fs_fixture.h"
#include "support/md_vm.h"

namespace qv_test {

// The daemon of the RAID tests, which may be stopped and started again on the same configuration
// (what a set's superblocks hold outlives the process; what the daemon remembers does not).
class RaidDaemon : public ClientServiceDaemon {
 protected:
  // Stops the daemon and starts another on the same configuration (new ports).
  void restart() {
    stop_checked(srv_.get());
    qvp_ = free_port();
    qvps_ = free_port();
    srv_ = std::make_unique<instance>(crt(), key(), qvp_, qvps_, std::vector<std::string>{},
                                      extra_ini());
    ASSERT_TRUE(srv_->wait_ready()) << srv_->output();
  }

  std::string url() const { return client_url(false); }
};

// The RAID daemon of tests whose members lie on small file systems of their own.
class RaidFsDaemon : public RaidDaemon {
 protected:
  // A small tmpfs of its own under the test's directory, mounted for the rest of the test (a
  // member the daemon failed stays failed by its file system and inode: a later file system of
  // the test must not reuse either).
  std::string small_fs(const char* size) {
    const std::string where = dir_.sub("fs" + std::to_string(mounts_.size()));
    mounts_.push_back(std::make_unique<tmpfs_mount>(where, size));
    EXPECT_TRUE(mounts_.back()->ok()) << "tmpfs at " << where << " (needs root)";
    return where;
  }

  // Every tmpfs goes after the handles the test opened on it.
  void TearDown() override {
    ClientServiceDaemon::TearDown();
    mounts_.clear();
  }

  temp_dir dir_;
  std::vector<std::unique_ptr<tmpfs_mount>> mounts_;
};

// A qvsd that serves this machine's files as a server on another machine mounting the same file
// system does: started in a mount namespace of its own where the running kernel's boot id
// (/proc/sys/kernel/random/boot_id) reads an id of the hex digit given throughout, which no
// running kernel has (each makes its own at random). So it answers another kernel's id, while it
// names the files it opens by the numbers this kernel gives them: a name no kernel tells apart
// from the one this machine gives the same file. Root only (a mount namespace and a bind mount).
inline std::unique_ptr<instance> other_kernel_server(const std::string& crt, const std::string& key,
                                                     int port, char digit, const temp_dir& dir) {
  const std::string boot = dir.sub(std::string("boot_id_") + digit);
  const auto run = [&](size_t n) { return std::string(n, digit); };
  EXPECT_TRUE(write_file(boot, run(8) + "-" + run(4) + "-" + run(4) + "-" + run(4) + "-" + run(12) +
                                   "\n"));
  const char* unshare = access("/usr/bin/unshare", X_OK) == 0 ? "/usr/bin/unshare" : "/bin/unshare";
  const std::vector<std::string> launcher = {
      unshare, "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin; mount --bind \"$0\" /proc/sys/kernel/random/boot_id && "
      "exec \"$@\"",
      boot};
  return std::make_unique<instance>(crt, key, port, 0, std::vector<std::string>{},
                                    "write_enable=1\n", "verb", nullptr, launcher);
}

// The kernel id a server on port answers (32 hex digits; "" when it answers none).
inline std::string served_kernel(int port) {
  cli_session s(std::string("qvp://") + kUser + ":" + kPasswd + "@127.0.0.1:" +
                    std::to_string(port) + "/",
                "/", OS_PF_RO);
  return s.c != nullptr ? std::string(s.c->boot_id) : "";
}

// One connection of the client library with one handle of a path, and the reads and writes the
// tests make through it.
class raid_client {
 public:
  raid_client(const std::string& url, const std::string& path, uint32_t flags)
      : s_(url, path, flags) {}

  bool ok() const { return s_.f != nullptr; }
  std::string error() const { return s_.e.msg; }
  // The status of the last request ("errno" of its reply).
  int status() const { return s_.c != nullptr ? qvsd_cli_get_last_errno(s_.c) : -1; }
  int64_t write(int64_t off, const std::string& data) {
    return qvsd_cli_pwrite(s_.f, data.data(), static_cast<int64_t>(data.size()), off);
  }
  // len bytes at off, or "read: ..." when the read does not answer them all.
  std::string read(int64_t off, int64_t len) {
    std::string out(static_cast<size_t>(len), '\0');
    if (qvsd_cli_pread(s_.f, out.data(), len, off) != len) return "read: " + error();
    return out;
  }
  int fsync() { return qvsd_cli_fsync(s_.f); }
  // The close's status (0 when the handle is closed already).
  int close() { return s_.close(); }

 private:
  cli_session s_;
};

// A project of a set: md superblocks, or a plain description of layout and chunk.
inline std::string raid_project(bool md, const std::string& layout, const std::string& chunk,
                                const std::vector<std::string>& members) {
  std::string text =
      md ? "[base]\ntype=raid_mdadm\n\n"
         : "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=" + layout + "\nchunk=" + chunk + "\n\n";
  text += "[raid_dlist]\n";
  for (size_t i = 0; i < members.size(); i++) {
    text += std::to_string(i) + "=" + members[i] + "\n";
  }
  return text;
}

// What "mdadm --examine" says of a member: the whole text.
inline std::string md_examine(const std::string& path) {
  int st = -1;
  std::string out = run_capture({"mdadm", "--examine", path}, &st);
  EXPECT_EQ(st, 0) << path << "\n" << out;
  return out;
}

// The SHA-256 of bytes, in hex (through a file of scratch under t).
inline std::string sha256_hex(const std::string& bytes, const temp_dir& t) {
  const std::string f = t.sub("sha.bin");
  EXPECT_TRUE(write_file(f, bytes));
  const std::string out = run_capture({"sha256sum", f});
  return out.substr(0, out.find(' '));
}

// What the md driver made of a set, as a failure shows it: mdadm's output, then each member's path,
// slot and state.
inline std::string md_vm_shown(const md_vm_result& r) {
  std::string shown;
  for (const std::string& l : r.assemble_out) shown += l + "\n";
  for (const md_vm_member& m : r.members) {
    shown += m.path + " slot " + std::to_string(m.slot) + " " + m.state + "\n";
  }
  return shown;
}

// Fills the file system that holds dir: a file of 4 KiB writes until there is no room.
inline void fill(const std::string& dir) {
  const std::string block(4096, 'F');
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  while (write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
  }
  const int eno = errno;
  ::close(fd);
  ASSERT_EQ(eno, ENOSPC);
}

// Where a member's data begin and its chunk (bytes; a mirror's: 64 KiB), from its superblock.
inline std::pair<int64_t, int64_t> data_and_chunk(const std::string& file) {
  const std::string img = read_file(file);
  mdadm_probe p{};
  EXPECT_EQ(mdadm_probe_buf(reinterpret_cast<const uint8_t*>(img.data()), img.size(), &p), 0)
      << file;
  return {static_cast<int64_t>(p.data_offset) * 512, p.chunk > 0 ? p.chunk * 512 : 65536};
}

// Writes len zero bytes at off of the file, in place.
inline void zero_range(const std::string& file, int64_t off, int64_t len) {
  const qv::unique_fd fd(open(file.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd) << file;
  const std::string zeros(static_cast<size_t>(len), '\0');
  ASSERT_EQ(pwrite(fd.get(), zeros.data(), zeros.size(), off), len) << file;
}

// Writes md 1.2 superblocks on the member files as the "raid" command makes them.
inline void md_create(const std::vector<std::string>& files, const char* layout, int32_t chunk) {
  pl_errp e{};
  raid_opt o{};
  o.type = RAID_TYPE_MDADM;
  o.flags = OS_PF_RW;
  o.errp = &e;
  ASSERT_EQ(raid_init_option(layout, &o), 0) << e.msg;
  o.chunk = chunk;
  std::vector<char*> list;
  for (const std::string& f : files) list.push_back(const_cast<char*>(f.c_str()));
  list.push_back(nullptr);
  o.disks = list.data();
  ASSERT_EQ(mdadm_create(&o), 0) << e.msg;
}

// What the md driver made of each set of a test of handles of one set, and of its members md
// must leave out (out) against its reads: every other member in sync, those out not, the reads
// the bytes of want (a SHA-256), md's check without a mismatch.
inline void expect_md_took(const std::vector<qv_test::md_vm_set>& sets,
                           const std::vector<std::vector<std::string>>& out,
                           const std::vector<std::string>& want) {
  std::string log;
  const std::vector<qv_test::md_vm_result> got = qv_test::md_vm_assemble(sets, &log);
  ASSERT_EQ(got.size(), sets.size()) << log;
  for (size_t i = 0; i < got.size(); i++) {
    const qv_test::md_vm_result& r = got[i];
    SCOPED_TRACE(r.name);
    const std::string shown = qv_test::md_vm_shown(r);
    const bool right = r.read_sha256.size() == 1 && r.read_sha256[0] == want[i];
    std::cout << r.name << ": reads " << (right ? "right" : "wrong") << ", mismatch_cnt "
              << r.mismatch_cnt << "\n";
    ASSERT_EQ(r.assemble_rc, 0) << shown;
    for (const qv_test::md_vm_member& m : r.members) {
      const bool is_out = std::find(out[i].begin(), out[i].end(), m.path) != out[i].end();
      if (is_out) {
        EXPECT_NE(m.state, "in_sync") << m.path << "\n" << shown;
      } else {
        EXPECT_EQ(m.state, "in_sync") << m.path << "\n" << shown;
      }
    }
    EXPECT_TRUE(right) << "the acknowledged writes\n" << shown;
    EXPECT_EQ(r.mismatch_cnt, 0) << shown;
  }
}

}  // namespace qv_test
