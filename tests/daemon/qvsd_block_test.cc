// Block devices through a running qvsd and the independent Python peer: an image file and a loop
// device with 4096-byte sectors opened with BDEV and "sector_offset" read and write at the window
// (checked with dd), a client's volume key never reaches the log, and a user with path rules
// cannot make the daemon open a URL (a remote disk among them) or a saved session while a plain
// path of its own opens; an EWF image written through the daemon passes ewfverify, and one cut
// short of its closing sections is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/qvsd_program.h"
#include "daemon/qvsd_service_fixture.h"
#include "libblock/internal/bd_test_util.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;

using qv_test::hex;
using qv_test::kRuled;
using qv_test::kRuledPw;
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class BlockDaemon : public qv_test::ImageDaemon {
 protected:
  static std::string dd(const std::string& path, int64_t skip, int64_t count) {
    return run_capture({"dd", "if=" + path, "bs=1", "skip=" + std::to_string(skip),
                        "count=" + std::to_string(count), "status=none"});
  }
};

// BDEV|RW: 0x8004; BDEV|RO: 0x8001.
TEST_F(BlockDaemon, ImageFileAndLoopDeviceThroughTheWindow) {
  const std::string img = dir_.sub("disk.img");
  const std::string out = ops({"open", img + "?sector_offset=8", "0x8004", "pwrite", "10",
                               "HELLO", "pread", "0", "16", "close"});
  EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npwrite errno=0 len=5 []\n"
                 "pread errno=0 len=16 data=" + hex(dd(img, 4096, 16)) +
                 "\nclose errno=0 [Success.]\n");
  EXPECT_EQ(dd(img, 4096 + 10, 5), "HELLO");

  bd_test::loop_dev loop(img, 4096);
  if (!loop.ok()) GTEST_SKIP() << "no loop device: " << loop.reason();
  // One unaligned byte in the second sector of the window: read-modify-write of the sector.
  const std::string lo = ops({"open", loop.path() + "?sector_offset=2", "0x8004", "pwrite",
                              "4097", "Z", "pread", "4090", "12", "close"});
  EXPECT_EQ(lo, "codec errno=0\nopen errno=0 [] fd=1\npwrite errno=0 len=1 []\n"
                "pread errno=0 len=12 data=" + hex(dd(loop.path(), 8192 + 4090, 12)) +
                "\nclose errno=0 [Success.]\n");
  EXPECT_EQ(dd(loop.path(), 8192 + 4097, 1), "Z");
}

TEST_F(BlockDaemon, CipherKeyNeverReachesTheLog) {
  const std::string url = dir_.sub("disk.img") + "?alg=aes&key=" + kKey;
  const std::string out = ops({"open", url, "0x8001", "pread", "0", "512", "close"});
  EXPECT_NE(out.find("open errno=0 [] fd=1"), std::string::npos) << out;
  const std::string mem = ops({"open", std::string("dev://umem_disk/?size=1M&key=") + kKey,
                               "0x8004", "pwrite", "100", "abc", "pread", "99", "5", "close"});
  EXPECT_NE(mem.find("pread errno=0 len=5 data=0061626300"), std::string::npos) << mem;
  const std::string log = read_file(srv_->log());
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_NE(log.find("umem_disk"), std::string::npos) << "the open was logged, masked";
}

// The suite's own layer is added by the tests that use it, never by the daemon: there its option
// is one no layer reads, answered as any such option is, and the bytes pass unchanged.
TEST_F(BlockDaemon, TheTestLayersOptionIsAnOptionNoLayerReads) {
  const std::string img = dir_.sub("disk.img");
  const std::string data = hex(dd(img, 100, 5));
  struct row {
    std::string url;  // with the option's place "%s"
    std::string bytes;
  };
  const row rows[] = {
      {img + "?%s=90", data},
      {"dev://umem_disk/?size=1M&%s=90", "0000000000"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    auto open_with = [&](const std::string& option) {
      std::string url = r.url;
      url.replace(url.find("%s"), 2, option);
      return ops({"open", url, "0x8001", "pread", "100", "5", "close"});
    };
    const std::string unknown = open_with("no_layer_reads_this");
    EXPECT_NE(unknown.find("pread errno=0 len=5 data=" + r.bytes + "\n"), std::string::npos)
        << unknown;
    EXPECT_EQ(open_with("test_xor"), unknown);
  }
}

TEST_F(BlockDaemon, UserWithRulesOpensOnlyItsOwnLocalPaths) {
  // A remote disk of this very daemon, inside the user's own directory: the daemon would dial
  // out with the credentials the URL names, so only a user without rules may open it.
  const std::string remote = std::string("qvp://") + kUser + ":" + kPasswd +
                             "@127.0.0.1:" + std::to_string(qvp_) + dir_.sub("d/own.img");
  const std::string allowed = ops({"open", remote, "0x8001", "pread", "0", "4", "close"});
  EXPECT_NE(allowed.find("pread errno=0 len=4"), std::string::npos) << allowed;
  for (const std::string& p : {std::string("dev://umem_disk/?size=1M"),
                               std::string("///saved/disk.img"), dir_.sub("disk.img"), remote}) {
    const std::string out = ops({"open", p, "0x8001"}, kRuled, kRuledPw);
    EXPECT_EQ(out.find("open errno=0"), std::string::npos) << p << "\n" << out;
  }
  const std::string own = dir_.sub("d/own.img");
  const std::string out =
      ops({"open", own + "?sector_offset=1", "0x8001", "pread", "0", "4", "close"}, kRuled,
          kRuledPw);
  EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=4 data=" +
                     hex(dd(own, 512, 4)) + "\nclose errno=0 [Success.]\n");
}

// A VDI image made by qemu-img opens through the daemon's image drivers and reads the raw bytes.
TEST_F(BlockDaemon, ImageOfAnotherToolReadsAsItsRawSource) {
  const std::string raw = dir_.sub("disk.img");
  const std::string vdi = dir_.sub("disk.vdi");
  int st = -1;
  const std::string conv =
      run_capture({"qemu-img", "convert", "-f", "raw", "-O", "vdi", raw, vdi}, &st);
  ASSERT_EQ(0, st) << conv;
  const std::string out = ops({"open", vdi, "0x8001", "pread", "40000", "16", "close"});
  EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=16 data=" +
                     hex(dd(raw, 40000, 16)) + "\nclose errno=0 [Success.]\n");
}

// An EWF image written through the daemon: ewfverify accepts it, ewfinfo shows the header
// values and the media size given as URL options, the stored MD5 is that of the data; data only
// at the tail. A user with rules reads and writes EWF images in its own directory, every file
// through the confined open.
TEST_F(BlockDaemon, EwfWrittenThroughTheDaemonPassesEwfverify) {
  const std::string a(512, 'A'), b(1024, 'b');
  const std::string img = dir_.sub("ev.E01");
  const std::string url = img + "?case_number=K-9&examiner=Eve&fsize=1536";
  // BDEV|WO|CREAT: 0x800a.
  const std::string out = ops({"open", url, "0x800a", "pwrite", "0", a, "pwrite", "0", a,
                               "pwrite", "512", b, "close"});
  EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npwrite errno=0 len=512 []\n"
                 "pwrite errno=-2 len=-1 [Only supports tail write data]\n"
                 "pwrite errno=0 len=1024 []\nclose errno=0 [Success.]\n");
  std::string v = run_capture({"ewfverify", "-q", img});
  EXPECT_NE(v.find("ewfverify: SUCCESS"), std::string::npos) << v;
  (void)qv_test::write_file(dir_.sub("ev.raw"), a + b);
  const std::string md5 = run_capture({"md5sum", dir_.sub("ev.raw")}).substr(0, 32);
  const std::string info = run_capture({"ewfinfo", img});
  EXPECT_NE(info.find("Case number:\t\tK-9"), std::string::npos) << info;
  EXPECT_NE(info.find("Examiner name:\t\tEve"), std::string::npos) << info;
  EXPECT_NE(info.find("(1536 bytes)"), std::string::npos) << info;
  EXPECT_NE(info.find("MD5:\t\t\t" + md5), std::string::npos) << info;
  // The user with rules, in its own directory.
  const std::string own = dir_.sub("d/own.E01");
  const std::string w = ops({"open", own, "0x800a", "pwrite", "0", b, "close"}, kRuled, kRuledPw);
  EXPECT_EQ(w, "codec errno=0\nopen errno=0 [] fd=1\npwrite errno=0 len=1024 []\n"
               "close errno=0 [Success.]\n");
  v = run_capture({"ewfverify", "-q", own});
  EXPECT_NE(v.find("ewfverify: SUCCESS"), std::string::npos) << v;
  const std::string r =
      ops({"open", own, "0x8001", "pread", "1000", "4", "close"}, kRuled, kRuledPw);
  EXPECT_EQ(r, "codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=4 data=62626262\n"
               "close errno=0 [Success.]\n");
  // Outside its directory: refused.
  const std::string x = ops({"open", img, "0x8001"}, kRuled, kRuledPw);
  EXPECT_EQ(x.find("open errno=0"), std::string::npos) << x;
}

// An EWF image cut short of its closing sections (what a writer that did not finish leaves) is
// refused through the daemon: without the last section, with the text that says it is
// incomplete; cut in half, with the library's own text. ewfverify accepts neither; the whole image
// they were cut from opens and reads.
TEST_F(BlockDaemon, EwfImageWithoutItsClosingSectionsIsRefused) {
  const std::string data(2048, 'q');
  const std::string img = dir_.sub("whole.E01");
  // BDEV|WO|CREAT: 0x800a.
  (void)ops({"open", img + "?fsize=2048", "0x800a", "pwrite", "0", data, "close"});
  const std::string whole = read_file(img);
  ASSERT_GT(whole.size(), 200u);
  EXPECT_EQ(ops({"open", img, "0x8001", "pread", "2044", "4", "close"}),
            "codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=4 data=" + hex("qqqq") +
                "\nclose errno=0 [Success.]\n");
  struct cut {
    size_t size;
    std::string reply;
  };
  const std::vector<cut> cuts = {
      {whole.size() - 76,
       "codec errno=0\nopen errno=-1 [The EWF image is incomplete: its closing sections are "
       "missing (its writer did not finish)] fd=0\n"},
      {whole.size() / 2, "codec errno=0\nopen errno=-1 [unable to open handle using a file IO "
                         "pool.] fd=0\n"},
  };
  for (const cut& c : cuts) {
    SCOPED_TRACE(c.size);
    const std::string part = dir_.sub("cut" + std::to_string(c.size) + ".E01");
    ASSERT_TRUE(qv_test::write_file(part, whole.substr(0, c.size)));
    const std::string v = run_capture({"sh", "-c", "ewfverify -q \"$0\" </dev/null 2>&1", part});
    EXPECT_NE(v.find("ewfverify 2"), std::string::npos) << v;
    EXPECT_EQ(v.find("ewfverify: SUCCESS"), std::string::npos) << v;
    EXPECT_EQ(ops({"open", part, "0x8001"}), c.reply);
  }
}

}  // namespace
