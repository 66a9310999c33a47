// The "aff4" driver over the stand-in AFF4 library of tests/aff4 ("libaff4.dll" over a raw file),
// found through LD_LIBRARY_PATH. The library's state lives for the process, so each case runs
// in a child of its own (this program again, with BdAff4Child selected and the loader's path
// set): the whole library reads the container's bytes and reports a failing open's errno; a
// library without AFF4_read, or none at all, gives "libaff4 init failed" on every open.
#include "libbd_aff4/bd_aff4.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libpal/comm/verror.h"
#include "libpal/os/os_flags.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kR = OS_PF_RO | OS_PF_BDEV;

struct dev_closer {
  void operator()(bd_dev* d) const { (void)bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

const char* child_case() {
  return std::getenv("QV_AFF4_CHILD");
}

TEST(BdAff4Child, Case) {
  const char* c = child_case();
  if (c == nullptr) GTEST_SKIP() << "runs as a child of BdAff4.*";
  pl_errp e{};
  ASSERT_EQ(bd_aff4_register(&e), 0) << e.msg;
  temp_dir t;
  std::string img(1 << 20, '\0');
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(write_file(t.sub("c.AFF4"), img));
  const std::string what = c;
  if (what == "full") {
    dev_ptr d(bd_open2s(t.sub("c.AFF4").c_str(), kR, nullptr, &e));
    ASSERT_TRUE(d) << e.msg;
    EXPECT_STREQ(bd_drv_name(d.get()), "aff4");
    EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(img.size()));
    std::string got(70000, '\0');
    ASSERT_EQ(bd_pread(d.get(), got.data(), got.size(), 123456), 70000) << bd_last_error(d.get());
    EXPECT_EQ(got, img.substr(123456, 70000));
    EXPECT_EQ(bd_pwrite(d.get(), "x", 1, 0), -1);
    os_file_info fi{};
    ASSERT_EQ(bd_get_file_info2(d.get(), &fi), 0);
    EXPECT_EQ(fi.type, 6u);
    // A failing AFF4_open reports its errno.
    ASSERT_TRUE(write_file(t.sub("bad.aff4"), "BAD!" + std::string(508, 'x')));
    EXPECT_EQ(bd_open2s(t.sub("bad.aff4").c_str(), kR, nullptr, &e), nullptr);
    EXPECT_EQ(e.code, os_verr_get(EPROTO));
    EXPECT_STREQ(e.msg, os_errno_msg(EPROTO));
    EXPECT_EQ(bd_open2s(t.sub("c.aff4").c_str(), OS_PF_RW | OS_PF_BDEV, nullptr, &e), nullptr);
    EXPECT_STREQ(e.msg, "Only read-only operations are supported");
  } else {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(bd_open2s(t.sub("c.AFF4").c_str(), kR, nullptr, &e), nullptr);
      EXPECT_STREQ(e.msg, "libaff4 init failed\n");
    }
  }
}

// Runs BdAff4Child.Case with the stand-in of folder dir on the loader's path.
void run_child(const std::string& what, const std::string& dir) {
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::vector<std::string> args = {"env", "LD_LIBRARY_PATH=" + dir, "QV_AFF4_CHILD=" + what};
  if (const char* emu = std::getenv("QV_EMULATOR"); emu != nullptr && *emu != '\0') {
    args.insert(args.end(), {emu, "-L", "/"});
  }
  args.insert(args.end(), {exe, "--gtest_filter=BdAff4Child.Case"});
  int st = -1;
  const std::string out = run_capture(args, &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

std::string standin(const char* v) {
  const char* b = std::getenv("QV_BINARY_DIR");
  return std::string(b != nullptr ? b : ".") + "/tests/aff4/" + v;
}

TEST(BdAff4, ReadsThroughTheLibrary) {
  run_child("full", standin("full"));
}

TEST(BdAff4, LibraryWithoutReadFailsEveryOpen) {
  run_child("noread", standin("noread"));
}

TEST(BdAff4, MissingLibraryFailsEveryOpen) {
  temp_dir empty;
  run_child("missing", empty.path());
}

}  // namespace
