#include "libpal/os/os_flags.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OsFlags, WordListsToFlags) {
  struct row {
    const char* text;
    uint32_t want;
  };
  const row rows[] = {
      {"rw,direct,sparse", OS_PF_RW | OS_PF_DIRECT | OS_PF_SPARSE_W},
      {"readonly-sync", OS_PF_RO | OS_PF_SYNC},
      {"rw.readonly", OS_PF_RO},
      {"readonly,rw", OS_PF_RW},
      {"RW,,Direct..VSS-bdev", OS_PF_RW | OS_PF_DIRECT | OS_PF_BAK_VSS | OS_PF_BDEV},
      {"", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(os_sflag2pf(r.text), r.want);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(os_sflag2pf("x"), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("flags=[x] not support"), std::string::npos) << err;
}

TEST(OsFlags, NamesInTableOrder) {
  char buf[256];
  EXPECT_STREQ(os_pf2str(OS_PF_RO | OS_PF_CREAT | OS_PF_NAME_ZZ_END, buf, sizeof(buf)),
               "RO|CREAT|NAME_ZZ_END");
  EXPECT_STREQ(os_pf2str(OS_PF_EXCL, buf, sizeof(buf)), "");
  EXPECT_STREQ(os_pf2str(0x3fffff, buf, sizeof(buf)),
               "RO|WO|RW|CREAT|APPEND|TRUNC|DIRECT|POPEN|SHREAD|SHWRIT|SHDEL|SYNC|SEQUENTIAL|"
               "RANDOM_RW|FORCE_SYNC|BDEV|BAK_VSS|SPARSE_W|FORCE_OPEN|NAME_ZZ_END|ARGS|"
               "NAME_NO_FMT");
  // A text that does not fit is emptied, never cut.
  char small[8];
  testing::internal::CaptureStderr();
  EXPECT_STREQ(os_pf2str(OS_PF_RO | OS_PF_CREAT, small, sizeof(small)), "");
  testing::internal::GetCapturedStderr();
  int rows = 0;
  while (g_os_pf_flag_names[rows].name != nullptr) rows++;
  EXPECT_EQ(rows, 22);
  EXPECT_EQ(g_os_pf_flag_names[rows].value, ~0ULL);
}

TEST(OsFlags, IsWrite) {
  EXPECT_EQ(os_pf_is_write(OS_PF_RO), 0);
  EXPECT_EQ(os_pf_is_write(OS_PF_RO | OS_PF_SPARSE_W), 0);
  EXPECT_EQ(os_pf_is_write(OS_PF_WO), 1);
  EXPECT_EQ(os_pf_is_write(OS_PF_RO | OS_PF_CREAT), 1);
  EXPECT_EQ(os_pf_is_write(OS_PF_RW), 1);
}

TEST(OsFlags, PosixStyleToPortable) {
  EXPECT_EQ(os_oflag2pf(OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC),
            OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC | OS_PF_POPEN);
  EXPECT_EQ(os_oflag2pf(OS_O_RDONLY), OS_PF_RO | OS_PF_POPEN);
  EXPECT_EQ(os_oflag2pf(3 | OS_O_EXCL | OS_O_NOFOLLOW | OS_O_CLOEXEC), OS_PF_POPEN);
  EXPECT_EQ(os_oflag2pf(OS_O_RDWR | OS_O_APPEND | OS_O_DIRECT | OS_O_SYNC),
            OS_PF_RW | OS_PF_APPEND | OS_PF_DIRECT | OS_PF_SYNC | OS_PF_POPEN);
}

TEST(OsFlags, PosixStyleToPlatform) {
  EXPECT_EQ(os_oflag2posix(OS_O_RDONLY), O_RDONLY);
  EXPECT_EQ(os_oflag2posix(3), O_RDONLY);
  EXPECT_EQ(os_oflag2posix(OS_O_RDWR | OS_O_CREAT | OS_O_EXCL | OS_O_NOFOLLOW | OS_O_CLOEXEC),
            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  EXPECT_EQ(
      os_oflag2posix(OS_O_WRONLY | OS_O_TRUNC | OS_O_APPEND | OS_O_SYNC | OS_O_DIRECT |
                     OS_O_NONBLOCK | OS_O_DIRECTORY | OS_O_LARGEFILE),
      O_WRONLY | O_TRUNC | O_APPEND | O_SYNC | O_DIRECT | O_NONBLOCK | O_DIRECTORY | O_LARGEFILE);
}

TEST(OsFlags, CreateFileStyle) {
  struct row {
    uint32_t access, disposition, want;
  };
  const row rows[] = {
      {OS_W_GENERIC_READ | OS_W_GENERIC_WRITE, 1, OS_PF_RW | OS_PF_CREAT | OS_PF_EXCL},
      {OS_W_GENERIC_WRITE, 3, OS_PF_WO},
      {OS_W_GENERIC_EXECUTE, 2, OS_PF_RO | OS_PF_CREAT | OS_PF_TRUNC},
      {OS_W_GENERIC_READ, 4, OS_PF_RO | OS_PF_CREAT},
      {0, 5, OS_PF_TRUNC},
      {0, 9, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.access << " " << r.disposition);
    EXPECT_EQ(os_wopen_flags(r.access, r.disposition), r.want);
  }
  EXPECT_EQ(os_wopen_is_write(OS_W_GENERIC_READ, 3, 0), 0);
  EXPECT_EQ(os_wopen_is_write(OS_W_GENERIC_WRITE, 3, 0), 1);
  EXPECT_EQ(os_wopen_is_write(0x00010000, 3, 0), 1);  // delete
  EXPECT_EQ(os_wopen_is_write(OS_W_GENERIC_READ, 4, 0), 1);
  EXPECT_EQ(os_wopen_is_write(OS_W_GENERIC_READ, 3, 0x04000000), 1);
}

}  // namespace
