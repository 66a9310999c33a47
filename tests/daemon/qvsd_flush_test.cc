// A failed flush through the daemon is the close's and the flush request's answer, on every kind
// of device stack: a client writes more than the storage beneath can hold, every write is
// acknowledged (it sits in a cache of the kernel's or a file system's), and the write-back
// fails. The storage is a loop device whose backing file lies on a 2 MiB tmpfs, or an ext2 file
// system on such a loop device for what lands in a file (a write cache's file: a tmpfs alone
// refuses at the write, never later). Everything is mounted in the test program's own mount
// namespace and made again for each row.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

// Named, as the unity build puts this file beside others with the same short names.
namespace flush_test {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kBdevRw = OS_PF_RW | OS_PF_BDEV;
// Twice what the tmpfs holds; the devices are larger still.
constexpr int64_t kWrite = 4 << 20;
constexpr const char* kSmall = "2m";
constexpr const char* kDiskSize = "16M";
constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string ns_of(const char* pid) {
  char buf[64] = {};
  const std::string link = std::string("/proc/") + pid + "/ns/mnt";
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// An ext2 file system made on a device and mounted on a new directory; unmounted when it goes.
class ext2_mount {
 public:
  ext2_mount(const std::string& dev, const std::string& where) : path_(where) {
    int st = -1;
    const std::string out = run_capture({"mkfs.ext2", "-q", "-N", "32", "-m", "0", dev}, &st);
    if (st != 0) {
      reason_ = "mkfs.ext2: " + out;
      return;
    }
    if (mkdir(where.c_str(), 0755) != 0 ||
        mount(dev.c_str(), where.c_str(), "ext2", 0, "errors=continue") != 0) {
      reason_ = "this machine refuses an ext2 mount of a loop device";
      return;
    }
    ok_ = true;
  }
  ~ext2_mount() {
    if (ok_) umount2(path_.c_str(), MNT_DETACH);
    rmdir(path_.c_str());
  }
  ext2_mount(const ext2_mount&) = delete;
  ext2_mount& operator=(const ext2_mount&) = delete;
  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
  bool ok_ = false;
};

// What one row stands on: a 2 MiB tmpfs of its own, loop devices over sparse files on it, and
// ext2 file systems on such loop devices; a directory of ordinary files beside them; the prefix
// of this daemon's own URL. Torn down in reverse order when the row ends.
struct flush_bed {
  std::string dir;     // ordinary files
  std::string self;    // "qvp://USER:PASSWORD@127.0.0.1:PORT"
  std::string reason;  // why the machine could not make a part ("" while it could)

  flush_bed(const std::string& root, std::string self_url)
      : dir(root + "/files"), self(std::move(self_url)), root_(root) {
    (void)mkdir(dir.c_str(), 0755);
    fs_ = std::make_unique<qv_test::tmpfs_mount>(root + "/small", kSmall);
    if (!fs_->ok()) reason = "this machine refuses a tmpfs mount";
  }
  ~flush_bed() {
    exts_.clear();
    loops_.clear();
    fs_.reset();
  }
  flush_bed(const flush_bed&) = delete;
  flush_bed& operator=(const flush_bed&) = delete;

  // A new loop device over a sparse 16 MiB file on the small tmpfs, held open from outside as a
  // udev probe would.
  std::string loop() {
    const std::string img = root_ + "/small/disk" + std::to_string(loops_.size()) + ".img";
    int st = -1;
    (void)run_capture({"truncate", "-s", kDiskSize, img}, &st);
    loops_.emplace_back(img, 512);
    if (st != 0 || !loops_.back().ok() || !loops_.back().hold()) {
      reason = "no loop device: " + loops_.back().reason();
      return "";
    }
    return loops_.back().path();
  }
  // A directory on an ext2 file system over a new loop device: file system metadata fits the
  // tmpfs, a file's data written past it is acknowledged and fails at its write-back.
  std::string ext() {
    const std::string dev = loop();
    const std::string where = root_ + "/ext" + std::to_string(exts_.size());
    if (dev.empty()) return "";
    exts_.emplace_back(dev, where);
    if (!exts_.back().ok()) reason = exts_.back().reason();
    return where;
  }
  // An ordinary file of the row with text; its path.
  std::string file(const std::string& name, const std::string& text) {
    EXPECT_TRUE(write_file(dir + "/" + name, text));
    return dir + "/" + name;
  }

 private:
  std::string root_;
  std::unique_ptr<qv_test::tmpfs_mount> fs_;
  std::list<qv_test::loop_dev> loops_;
  std::list<ext2_mount> exts_;  // unmounted before their loop devices go
};

// One kind of device stack: the path a client opens, made on the row's bed. A stack whose writes
// land in a file (a write cache's file) is ended by the flush only: a file's close is no flush,
// so what the kernel holds of it is not written back there.
struct flush_row {
  const char* what;
  std::string (*path)(flush_bed& b);
  bool in_file = false;
};

const flush_row kRows[] = {
    {"a loop device", [](flush_bed& b) { return b.loop(); }},
    {"a window and a cipher over a loop device",
     [](flush_bed& b) { return b.loop() + "?sector_offset=8&alg=aes&key=" + kKey; }},
    {"a write cache over a file",
     [](flush_bed& b) {
       return b.file("base.img", std::string(kWrite * 2, '\0')) + "?wcache=" + b.ext() + "/c.cache";
     },
     true},
    {"a write cache's project",
     [](flush_bed& b) {
       const std::string base = b.file("base.img", std::string(kWrite * 2, '\0'));
       return b.file("p.qvi", "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + base +
                                  "\ncache_file=" + b.ext() + "/p.cache\n");
     },
     true},
    {"a raid1 of two loop devices",
     [](flush_bed& b) {
       const std::string m0 = b.loop(), m1 = b.loop();
       return b.file("r.qvi",
                     "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=raid1\nchunk=64K\n\n"
                     "[raid_dlist]\n0=" +
                         m0 + "\n1=" + m1 + "\n");
     }},
    {"a loop device through qvp:// to this daemon", [](flush_bed& b) { return b.self + b.loop(); }},
};

// How the client ends: the close, or the flush request (then the close, whatever it answers).
enum class ending { close, fsync };

class FlushDaemon : public qv_test::ClientServiceDaemon {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    if (ns_of("self").empty() || ns_of("self") == ns_of("1")) {
      GTEST_SKIP() << "the test program has no mount namespace of its own";
    }
    ClientServiceDaemon::SetUp();
  }

  // Writes kWrite bytes to path in one connection and ends as asked: the status the close or the
  // flush answered ("" when the writes were not all acknowledged: the row tests nothing then).
  std::string write_then(const std::string& path, ending how, int* status) {
    *status = 0;
    qv_test::cli_session s(client_url(false), path, kBdevRw);
    if (!s.why.empty()) return s.why;
    const std::string data = qv_test::random_bytes(static_cast<size_t>(kWrite), 62);
    if (qvsd_cli_pwrite(s.f, data.data(), kWrite, 0) != kWrite) {
      const std::string why = std::string("write: ") + s.e.msg;
      *status = s.close();
      return why;
    }
    if (how == ending::fsync) {
      if (qvsd_cli_fsync(s.f) != 0) *status = qvsd_cli_get_last_errno(s.c);
      (void)s.close();
    } else {
      *status = s.close();
    }
    return "";
  }

  temp_dir dir_;
};

// Every row, ended by the close and by the flush request (a write cache's rows by the flush): the
// answer is the storage's failure (an I/O error or a full disk), never 0.
TEST_F(FlushDaemon, AFailedWriteBackIsTheAnswer) {
  const std::string self =
      "qvp://" + std::string(kUser) + ":" + kPasswd + "@127.0.0.1:" + std::to_string(qvp_);
  int n = 0;
  for (const flush_row& r : kRows) {
    for (const ending how : {ending::close, ending::fsync}) {
      if (r.in_file && how == ending::close) continue;
      SCOPED_TRACE(std::string(r.what) + (how == ending::close ? ", close" : ", flush"));
      const std::string root = dir_.sub("row" + std::to_string(n++));
      ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
      flush_bed bed(root, self);
      const std::string path = r.path(bed);
      if (!bed.reason.empty()) GTEST_SKIP() << bed.reason;
      int status = 0;
      ASSERT_EQ(write_then(path, how, &status), "") << srv_->output();
      EXPECT_TRUE(status == VERR_DEV_IO_ERROR || status == VERR_DISK_FULL) << status;
    }
  }
}

}  // namespace flush_test
