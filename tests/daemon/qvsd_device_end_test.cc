// The end of every kind of fixed-size device a running qvsd opens, driven by the independent
// Python peer as a client that copies a device in fixed pieces would: a read at the end gives 0
// bytes, a read across it the bytes up to it, and a write across it changes the bytes up to the
// end and gives their count (a write at the end gives 0). Images are made by the outside tools
// from one raw source; a partition window ends where its volume ends; the "kmem" device's one
// sector reads as zeros whatever the connection read before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/qvsd_program.h"
#include "daemon/qvsd_service_fixture.h"
#include "libblock/internal/bd_test_util.h"
#include "support/fs_fixture.h"
#include "support/test_env.h"
#include "support/wait_until.h"

namespace {

using qv_test::hex;
using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

// Whole sectors, but not a power of two: every image format keeps this size exactly.
constexpr int64_t kEndSize = (1 << 20) + 3 * 512;
constexpr const char* kEndKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string end_tool_script(const char* name) {
  return qv_test::source_path(std::string("tests/tools/") + name);
}

// The folder of the build's stand-in AFF4 library.
std::string aff4_library_dir() {
  const char* bin = getenv("QV_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/tests/aff4/full";
}

// What len zero bytes at the device offset read as through the volume cipher with key K||K
// (tweak: the unit number as a little-endian u64 and eight zero bytes), by python's cryptography.
std::string zeros_deciphered(const std::string& key_hex, int64_t offset, int64_t len) {
  const char* script =
      "import struct, sys\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "k = bytes.fromhex(sys.argv[1]); off = int(sys.argv[2]); n = int(sys.argv[3])\n"
      "for u in range(off // 512, (off + n) // 512):\n"
      "    d = Cipher(algorithms.AES(k + k), modes.XTS(struct.pack('<QQ', u, 0))).decryptor()\n"
      "    sys.stdout.buffer.write(d.update(bytes(512)) + d.finalize())\n";
  return run_capture({qv_test::python3(), "-c", script, key_hex, std::to_string(offset),
                      std::to_string(len)});
}

// The daemon finds the stand-in AFF4 library through the loader's path it inherits, and a zero
// device and a file device in its virtual-device description.
class DeviceEndDaemon : public qv_test::ServiceDaemon {
 protected:
  DeviceEndDaemon() {
    raw_ = qv_test::random_bytes(static_cast<size_t>(kEndSize), 11);
    (void)write_file(dir_.sub("raw.img"), raw_);
    (void)write_file(dir_.sub("vdev.img"), raw_);
    (void)write_file(
        dir_.sub("vdev.json"),
        R"({"ver":"t1","dev":[{"name":"/dev/qv_end_zero","type":"zero","size":")" +
            std::to_string(kEndSize) + R"("},{"name":")" + dir_.sub("vdev.img") +
            R"(","type":"file","info":"File Disk"}]})");
  }
  std::string extra_ini() const override {
    return "write_enable=1\nvdev_conf_file=" + dir_.sub("vdev.json") + "\n";
  }

  // A copy of the raw source under name.
  std::string copy(const std::string& name) {
    EXPECT_TRUE(write_file(dir_.sub(name), raw_));
    return dir_.sub(name);
  }
  void tool(const std::vector<std::string>& cmd) {
    int st = -1;
    const std::string out = run_capture(cmd, &st);
    ASSERT_EQ(st, 0) << cmd[0] << ": " << out;
  }

  temp_dir dir_;
  std::string raw_;
  const qv_test::env_scope library_path_{"LD_LIBRARY_PATH", aff4_library_dir()};
};

// One device: what the peer's steps at its end print.
struct end_row {
  std::string what;
  std::string path;
  std::string content;  // what the device holds
  bool writable;
};

std::string expected(const end_row& r) {
  const std::string& c = r.content;
  std::string want = "codec errno=0\nopen errno=0 [] fd=1\n"
                     "pread errno=0 len=0 data=\n"
                     "pread errno=0 len=0 data=\n"
                     "pread errno=0 len=1024 data=" + hex(c.substr(c.size() - 1024)) + "\n" +
                     "pread errno=0 len=100 data=" + hex(c.substr(c.size() - 100)) + "\n";
  if (r.writable) {
    want += "pwrite errno=0 len=50 []\npwrite errno=0 len=0 []\n"
            "pread errno=0 len=100 data=" + hex(c.substr(c.size() - 100, 50) + std::string(50, 'W')) +
            "\n";
  }
  return want + "close errno=0 [Success.]\n";
}

std::vector<std::string> steps(const end_row& r) {
  const std::string n = std::to_string(kEndSize);
  std::vector<std::string> s = {"open",  r.path, r.writable ? "0x8004" : "0x8001",
                                "pread", n,      "512",
                                "pread", std::to_string(kEndSize + 4096), "512",
                                "pread", std::to_string(kEndSize - 1024), "1048576",
                                "pread", std::to_string(kEndSize - 100),  "512"};
  if (r.writable) {
    s.insert(s.end(), {"pwrite", std::to_string(kEndSize - 50), std::string(100, 'W'), "pwrite", n,
                       "x", "pread", std::to_string(kEndSize - 100), "100"});
  }
  s.push_back("close");
  return s;
}

// BDEV|RW: 0x8004; BDEV|RO: 0x8001.
TEST_F(DeviceEndDaemon, EveryFixedSizeKindEndsAtItsEnd) {
  const std::string raw = dir_.sub("raw.img");
  auto qemu = [&](const std::string& fmt, const std::string& opt, const std::string& out) {
    std::vector<std::string> c = {"qemu-img", "convert", "-f", "raw", "-O", fmt};
    if (!opt.empty()) c.insert(c.end(), {"-o", opt});
    c.insert(c.end(), {raw, dir_.sub(out)});
    tool(c);
    return dir_.sub(out);
  };
  const std::string half = raw_.substr(0, 512 * 1024);
  ASSERT_TRUE(write_file(dir_.sub("m1.img"), half));
  ASSERT_TRUE(write_file(dir_.sub("m2.img"), raw_.substr(half.size())));
  ASSERT_TRUE(write_file(dir_.sub("raid.qvi"),
                         "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=jbod\n\n[raid_dlist]\n"
                         "0=m1.img\n1=m2.img\n"));
  for (const char* p : {"proj", "remote"}) {
    (void)copy(std::string(p) + "_base.img");
    ASSERT_TRUE(write_file(dir_.sub(std::string(p) + ".qvi"),
                           "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" +
                               std::string(p) + "_base.img\ncache_file=" + p + ".cache\n"));
  }
  tool({"ewfacquire", "-u", "-t", dir_.sub("ewf"), raw});
  tool({"split", "-b", "512K", "-d", "-a", "3", "--numeric-suffixes=0", raw, dir_.sub("split.")});
  ASSERT_EQ(mkdir(dir_.sub("www").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(dir_.sub("www/disk.img"), raw_));
  const std::string port_file = dir_.sub("http.port");
  qv_test::background http({qv_test::python3(), end_tool_script("range_http.py"), "--root",
                            dir_.sub("www"), "--log", dir_.sub("http.log"), "--port-file",
                            port_file});
  QV_ASSERT_EVENTUALLY(qv_test::exists_nofollow(port_file));
  const std::string http_url =
      "http://127.0.0.1:" + std::to_string(std::atoi(read_file(port_file).c_str())) +
      "/disk.img";
  const std::string remote = std::string("qvp://") + kUser + ":" + kPasswd + "@127.0.0.1:" +
                             std::to_string(qvp_) + dir_.sub("remote.qvi");

  std::vector<end_row> rows = {
      {"memory disk", "dev://umem_disk/?size=" + std::to_string(kEndSize), std::string(kEndSize, '\0'),
       true},
      {"VDI", qemu("vdi", "", "d.vdi"), raw_, false},
      {"VHD", qemu("vpc", "force_size=on", "d.vhd"), raw_, false},
      {"VHDX", qemu("vhdx", "", "d.vhdx"), raw_, false},
      {"QCOW2", qemu("qcow2", "", "d.qcow2"), raw_, false},
      {"VMDK", qemu("vmdk", "", "d.vmdk"), raw_, false},
      {"EWF", dir_.sub("ewf.E01"), raw_, false},
      {"split raw", dir_.sub("split.000"), raw_, false},
      {"AFF4", copy("d.aff4"), raw_, false},
      {"HTTP", http_url, raw_, false},
      {"image project", dir_.sub("proj.qvi"), raw_, true},
      {"write cache option", copy("wc.img") + "?wcache=memory", raw_, true},
      {"RAID set", dir_.sub("raid.qvi"), raw_, true},
      {"remote disk", remote, raw_, true},
      {"virtual zero device", "/dev/qv_end_zero", std::string(kEndSize, '\0'), false},
      {"virtual file device", dir_.sub("vdev.img"), raw_, false},
  };
  bd_test::loop_dev loop(copy("loop.img"), 512);
  // Another opener (a udev probe, a monitor) keeps the loop device open while the daemon writes
  // it: what a closed handle wrote must still reach the image.
  if (loop.ok()) {
    ASSERT_TRUE(loop.hold());
    rows.push_back({"loop device", loop.path(), raw_, true});
  }
  for (const end_row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ops(steps(r)), expected(r));
  }
  // The encrypted memory disk holds what its zeros decipher to (python's cryptography is the
  // oracle); its requests are whole 512-byte units.
  const std::string enc = "dev://umem_disk/?size=" + std::to_string(kEndSize) + "&alg=aes&key=" + kEndKey;
  const std::string n = std::to_string(kEndSize);
  EXPECT_EQ(ops({"open", enc, "0x8004", "pread", n, "512", "pread", std::to_string(kEndSize - 1024),
                 "1048576", "pwrite", std::to_string(kEndSize - 512), std::string(1024, 'W'),
                 "pwrite", n, std::string(512, 'x'), "pread", std::to_string(kEndSize - 512), "512",
                 "close"}),
            "codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=0 data=\n"
            "pread errno=0 len=1024 data=" + hex(zeros_deciphered(kEndKey, kEndSize - 1024, 1024)) +
                "\npwrite errno=0 len=512 []\npwrite errno=0 len=0 []\n"
                "pread errno=0 len=512 data=" + hex(std::string(512, 'W')) +
                "\nclose errno=0 [Success.]\n");
  // Nothing past the end changed: the loop device's image and the project's base are as made.
  if (loop.ok()) {
    const std::string img = read_file(dir_.sub("loop.img"));
    loop.release();
    EXPECT_TRUE(img.substr(0, kEndSize - 50) == raw_.substr(0, kEndSize - 50));
    EXPECT_EQ(img.substr(kEndSize - 50), std::string(50, 'W'));
  }
  EXPECT_TRUE(read_file(dir_.sub("proj_base.img")) == raw_) << "the cache keeps the writes";
}

// A write through a partition window stops at the volume's end: the next volume keeps its bytes.
TEST_F(DeviceEndDaemon, PartitionWindowEndsAtTheVolume) {
  const std::string img = dir_.sub("parts.img");
  ASSERT_TRUE(write_file(img, qv_test::random_bytes(4 << 20, 3)));
  ASSERT_TRUE(write_file(dir_.sub("parts.sfdisk"),
                         "label: dos\nstart=2048, size=2048, type=83\n"
                         "start=4096, size=2048, type=83\n"));
  tool({"sh", "-c", "sfdisk -q \"$1\" < \"$2\"", "sh", img, dir_.sub("parts.sfdisk")});
  const std::string before = read_file(img);
  const std::string w(4096, 'P');
  const std::string end = std::to_string((1 << 20) - 512);
  const std::string out = ops({"open", img + "?vol_idx=1", "0x8004", "pwrite", end, w, "pread",
                               end, "4096", "pread", std::to_string(1 << 20), "512", "close"});
  EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npwrite errno=0 len=512 []\n"
                 "pread errno=0 len=512 data=" + hex(std::string(512, 'P')) +
                 "\npread errno=0 len=0 data=\nclose errno=0 [Success.]\n");
  const std::string after = read_file(img);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(after.substr(2 << 20) == before.substr(2 << 20)) << "volume 2 changed";
  EXPECT_EQ(after.substr((2 << 20) - 512, 512), std::string(512, 'P'));
}

// The "kmem" device reads its one sector as zeros, also after the same connection read a file.
TEST_F(DeviceEndDaemon, KmemSectorReadsAsZeros) {
  const std::string out = ops({"open", dir_.sub("raw.img"), "0x1", "pread", "0", "512", "close",
                               "open", "dev://kmem_disk/?size=1M", "0x8001", "pread", "0", "512",
                               "close"});
  EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=512 data=" +
                     hex(raw_.substr(0, 512)) +
                     "\nclose errno=0 [Success.]\nopen errno=0 [] fd=1\npread errno=0 len=512 "
                     "data=" + hex(std::string(512, '\0')) + "\nclose errno=0 [Success.]\n");
}

}  // namespace
