// Image projects through a running qvsd and the independent Python peer: a write cache over an
// image that stays unchanged, reopened from the project the option wrote; one writer per cache
// file; caches bounded by "wcache_max_size"; a project naming a RAID set; and a user allowed
// only its own directory cannot reach other files through a project, a RAID member or a cache
// name (/etc/shadow, a URL, a cache at /etc), while a project of its own opens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/qvsd_program.h"
#include "daemon/qvsd_service_fixture.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

using qv_test::kRuled;
using qv_test::kRuledPw;

using qv_test::hex;

std::string project(const std::string& raw, const std::string& cache) {
  return "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + raw + "\ncache_file=" + cache +
         "\n";
}

class QviDaemon : public qv_test::ImageDaemon {};

// BDEV|RW: 0x8004; BDEV|RO: 0x8001.
TEST_F(QviDaemon, WriteCacheOverAnImageAndItsProject) {
  const std::string img = dir_.sub("disk.img");
  const std::string cache = dir_.sub("c/w.cache");
  const std::string out = ops({"open", img + "?wcache=" + cache, "0x8004", "pwrite", "1000",
                               "CACHED", "pread", "998", "10", "close"});
  std::string want = img_;
  want.replace(1000, 6, "CACHED");
  EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npwrite errno=0 len=6 []\n"
                 "pread errno=0 len=10 data=" + hex(want.substr(998, 10)) +
                 "\nclose errno=0 [Success.]\n");
  EXPECT_EQ(read_file(img), img_);
  const std::string again =
      ops({"open", dir_.sub("c/w.qvi"), "0x8001", "pread", "998", "10", "close"});
  EXPECT_NE(again.find("data=" + hex(want.substr(998, 10))), std::string::npos) << again;
}

// One writer per cache file through the daemon: a second writable open of the cache on the same
// connection, by the option or by its project, is refused with its text while the first holds
// it; a read-only open reads the first writer's data alongside it; after the close a writer
// opens again and finds the data.
TEST_F(QviDaemon, OneWriterPerCacheFile) {
  const std::string img = dir_.sub("disk.img");
  const std::string cache = dir_.sub("l/w.cache");
  const std::string url = img + "?wcache=" + cache;
  const std::string qvi = dir_.sub("l/w.qvi");
  const std::string out =
      ops({"open", url, "0x8004", "pwrite", "0", "FIRST", "open", url, "0x8004", "open", qvi,
           "0x8004", "open", qvi, "0x8001", "pread", "0", "6", "use", "0", "pwrite", "100",
           "MORE", "close", "use", "1", "close", "open", qvi, "0x8004", "pread", "0", "6",
           "pread", "100", "4", "close"});
  const std::string refused = "open errno=-114 [the cache file [" + cache +
                              "] is open for writing by another handle] fd=0\n";
  EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npwrite errno=0 len=5 []\n" + refused +
                     refused + "open errno=0 [] fd=1\npread errno=0 len=6 data=" +
                     hex("FIRSTf") +
                     "\npwrite errno=0 len=4 []\nclose errno=0 [Success.]\n"
                     "close errno=0 [Success.]\nopen errno=0 [] fd=1\npread errno=0 len=6 data=" +
                     hex("FIRSTf") + "\npread errno=0 len=4 data=" + hex("MORE") +
                     "\nclose errno=0 [Success.]\n");
  EXPECT_EQ(read_file(img), img_);
}

// A client bounds a cache with "wcache_max_size": through the daemon a write that needs a block
// past it is refused with -152 and its text and leaves the device as it was; reads with
// "wcache_read" stop adding blocks at the bound. A memory cache and a cache file alike, except
// that in a memory cache the blocks reads copied in give way to a write's new block.
TEST_F(QviDaemon, EveryCacheIsBounded) {
  const std::string big = dir_.sub("big.img");
  ASSERT_TRUE(qv_test::write_file(big, std::string(3 * 1048576, 'z')));
  for (const bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory" : "file");
    const std::string c1 = memory ? "memory" : dir_.sub("b/one.cache");
    const std::string c2 = memory ? "memory" : dir_.sub("b/two.cache");
    auto full = [](const std::string& name, const char* bound) {
      return "errno=-152 len=-1 [write cache [" + name +
             "] full: a new block would pass its bound of " + bound + " bytes]\n";
    };
    std::string out = ops({"open", big + "?wcache=" + c1 + "&wcache_max_size=1M", "0x8004",
                           "pwrite", "0", "A", "pwrite", "1048576", "B", "pread", "1048576", "2",
                           "pread", "0", "2", "close"});
    EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npwrite errno=0 len=1 []\npwrite " +
                       full(c1, "1048576") + "pread errno=0 len=2 data=" + hex("zz") +
                       "\npread errno=0 len=2 data=" + hex("Az") + "\nclose errno=0 [Success.]\n");
    out = ops({"open", big + "?wcache=" + c2 + "&wcache_read=1&wcache_max_size=2M", "0x8004",
               "pread", "0", "2", "pread", "1048576", "2", "pread", "2097152", "2", "pwrite",
               "2097152", "C", "pwrite", "1048580", "D", "close"});
    EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=2 data=" + hex("zz") +
                       "\npread errno=0 len=2 data=" + hex("zz") + "\npread errno=0 len=2 data=" +
                       hex("zz") + "\npwrite " +
                       (memory ? "errno=0 len=1 []\n" : full(c2, "2097152")) +
                       "pwrite errno=0 len=1 []\nclose errno=0 [Success.]\n");
    if (!memory) {
      // Two blocks of 1 MiB behind the 24-byte header and the 3-entry table.
      EXPECT_EQ(read_file(c2).size(), 24u + 3 * 8 + 2 * 1048576u);
    }
  }
  EXPECT_EQ(read_file(big), std::string(3 * 1048576, 'z'));
}

TEST_F(QviDaemon, UserWithRulesReachesOnlyItsOwnDirectoryThroughProjects) {
  ASSERT_TRUE(write_file(dir_.sub("d/shadow.qvi"), project("/etc/shadow", "memory")));
  ASSERT_TRUE(write_file(dir_.sub("d/etc.qvi"), project("own.img", "/etc/qv_x.cache")));
  ASSERT_TRUE(write_file(dir_.sub("d/url.qvi"), project("dev://umem_disk/?size=1M", "memory")));
  ASSERT_TRUE(write_file(dir_.sub("d/up.qvi"), project("../disk.img", "memory")));
  ASSERT_TRUE(write_file(dir_.sub("d/ok.qvi"), project("own.img", "ok.cache")));
  for (const std::string& p :
       {dir_.sub("d/shadow.qvi"), dir_.sub("d/etc.qvi"), dir_.sub("d/url.qvi"),
        dir_.sub("d/up.qvi"), dir_.sub("d/own.img?wcache=/etc/qv_y.cache"),
        dir_.sub("d/own.img?wcache=" + dir_.sub("elsewhere.cache"))}) {
    const std::string out = ops({"open", p, "0x8004"}, kRuled, kRuledPw);
    EXPECT_EQ(out.find("open errno=0"), std::string::npos) << p << "\n" << out;
  }
  EXPECT_FALSE(qv_test::exists_nofollow("/etc/qv_x.cache"));
  EXPECT_FALSE(qv_test::exists_nofollow("/etc/qv_y.cache"));
  EXPECT_FALSE(qv_test::exists_nofollow(dir_.sub("elsewhere.cache")));
  const std::string out = ops({"open", dir_.sub("d/ok.qvi"), "0x8004", "pwrite", "0", "MINE",
                               "pread", "0", "6", "close"},
                              kRuled, kRuledPw);
  EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npwrite errno=0 len=4 []\n"
                 "pread errno=0 len=6 data=" + hex("MINEef") + "\nclose errno=0 [Success.]\n");
  EXPECT_EQ(read_file(dir_.sub("d/own.img")), img_);
  EXPECT_TRUE(qv_test::exists_nofollow(dir_.sub("d/ok.cache")));
}

// A project naming a RAID set of member images opens over the daemon and reads the members'
// pattern; for the user with rules a set naming /etc/shadow as a member is refused.
TEST_F(QviDaemon, RaidProjectsOverTheDaemon) {
  const std::string m1(4096, 'M');
  ASSERT_TRUE(write_file(dir_.sub("d/m1.img"), m1));
  auto set = [](const std::string& a, const std::string& b) {
    return "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=jbod\n\n[raid_dlist]\n0=" + a +
           "\n1=" + b + "\n";
  };
  ASSERT_TRUE(write_file(dir_.sub("d/set.qvi"), set("own.img", "m1.img")));
  ASSERT_TRUE(write_file(dir_.sub("d/evil.qvi"), set("own.img", "/etc/shadow")));
  const std::string want = img_.substr(img_.size() - 2) + "MM";
  for (const char* user : {kUser, kRuled}) {
    SCOPED_TRACE(user);
    const std::string out =
        ops({"open", dir_.sub("d/set.qvi"), "0x8001", "pread",
             std::to_string(img_.size() - 2), "4", "close"},
            user, user == kUser ? kPasswd : kRuledPw);
    EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=4 data=" + hex(want) +
                       "\nclose errno=0 [Success.]\n");
  }
  const std::string out = ops({"open", dir_.sub("d/evil.qvi"), "0x8001"}, kRuled, kRuledPw);
  EXPECT_EQ(out.find("open errno=0"), std::string::npos) << out;
}

// Projects in the user's own directory that name themselves, each other or a chain deeper than
// the nesting limit are refused with the nesting text, on the connection's own stack, and the
// daemon goes on serving; a chain of four opens.
TEST_F(QviDaemon, NestedProjectsAreRefusedAndTheDaemonServesOn) {
  auto wc = [&](const std::string& name, const std::string& raw) {
    ASSERT_TRUE(write_file(dir_.sub("d/" + name), project(raw, "memory")));
  };
  auto set = [&](const std::string& name, const std::string& members) {
    ASSERT_TRUE(write_file(dir_.sub("d/" + name), "[base]\ntype=raid_raw\n\n[raid_conf]\n"
                                                   "type=jbod\n\n[raid_dlist]\n" + members));
  };
  wc("self.qvi", "self.qvi");
  wc("a.qvi", "b.qvi");
  wc("b.qvi", "a.qvi");
  set("rself.qvi", "0=rself.qvi\n");
  for (int i = 4; i >= 0; --i) {
    set("r" + std::to_string(i) + ".qvi",
        "0=" + (i == 4 ? std::string("own.img") : "r" + std::to_string(i + 1) + ".qvi") + "\n");
  }
  for (const char* name : {"self.qvi", "a.qvi", "rself.qvi", "r0.qvi"}) {
    SCOPED_TRACE(name);
    const std::string out = ops({"open", dir_.sub(std::string("d/") + name), "0x8001"}, kRuled,
                                kRuledPw);
    EXPECT_NE(out.find("projects nested more than 4 deep"), std::string::npos) << out;
  }
  const std::string out =
      ops({"open", dir_.sub("d/r1.qvi"), "0x8001", "pread", "0", "4", "close"}, kRuled, kRuledPw);
  EXPECT_EQ(out, "codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=4 data=" +
                     hex(img_.substr(0, 4)) + "\nclose errno=0 [Success.]\n");
}

}  // namespace
