#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libpal/os/os_file.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;

constexpr size_t K64 = 65536;

// Allocated byte ranges of a file as filefrag reports its extents (synced first); extent lines
// read "   0:        0..      15:  physical..: length: ...".
std::vector<std::pair<int64_t, int64_t>> extents(const std::string& path, bool* mapped) {
  int st = -1;
  const std::string out = run_capture({"filefrag", "-s", "-e", path}, &st);
  *mapped = st == 0;
  std::vector<std::pair<int64_t, int64_t>> r;
  int64_t bs = 0;
  const size_t at = out.find(" blocks of ");
  if (at != std::string::npos) bs = std::atoll(out.c_str() + at + 11);
  size_t pos = 0;
  while ((pos = out.find('\n', pos)) != std::string::npos) {
    pos++;
    long long idx = 0, a = 0, b = 0;
    if (sscanf(out.c_str() + pos, " %lld: %lld.. %lld:", &idx, &a, &b) != 3) continue;
    const int64_t from = a * bs, to = (b + 1) * bs;
    if (!r.empty() && r.back().second == from) {
      r.back().second = to;
    } else {
      r.emplace_back(from, to);
    }
  }
  return r;
}

int64_t file_size(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(OsFileSparse, ZeroPiecesBecomeHoles) {
  temp_dir d;
  const std::string p = d.sub("sp");
  os_file* f = os_file_open(p.c_str(), OS_PF_RO | OS_PF_SPARSE_W | OS_PF_CREAT);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->sparse, 0);  // read-only: no sparse mode
  EXPECT_TRUE(os_file_close(f));

  f = os_file_open(p.c_str(), OS_PF_WO | OS_PF_SPARSE_W);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->sparse, 1);
  EXPECT_EQ(f->logical_end, 0);
  std::vector<uint8_t> buf(3 * K64, 0);
  std::fill(buf.begin() + K64, buf.begin() + 2 * K64, 0xab);
  EXPECT_EQ(os_file_pwrit(f, buf.data(), buf.size(), K64), 196608);
  EXPECT_EQ(f->logical_end, static_cast<int64_t>(4 * K64));
  testing::internal::CaptureStderr();
  EXPECT_EQ(os_file_pwrit(f, buf.data(), 10, -1), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("sparse off=-1 not support!"), std::string::npos) << err;
  EXPECT_EQ(os_file_pwrit(f, buf.data(), buf.size(), INT64_MAX - 100), -1);
  EXPECT_EQ(os_file_pwrit(f, buf.data(), buf.size(), -5), -1);
  EXPECT_EQ(f->logical_end, static_cast<int64_t>(4 * K64));
  EXPECT_TRUE(os_file_close(f));

  // The trailing hole still counts toward the size; only the data piece is allocated.
  EXPECT_EQ(file_size(p), static_cast<int64_t>(4 * K64));
  const std::string body = read_file(p);
  ASSERT_EQ(body.size(), 4 * K64);
  EXPECT_EQ(body.find_first_not_of('\0'), 2 * K64);
  EXPECT_EQ(body.find_last_not_of('\0'), 3 * K64 - 1);
  bool mapped = false;
  const auto ext = extents(p, &mapped);
  if (!mapped) GTEST_SKIP() << "filefrag cannot map the extents of files in /tmp here";
  ASSERT_EQ(ext.size(), 1u) << run_capture({"filefrag", "-e", p});
  EXPECT_EQ(ext[0].first, static_cast<int64_t>(2 * K64));
  EXPECT_EQ(ext[0].second, static_cast<int64_t>(3 * K64));
}

// Zeros written past the end are in the file's size as soon as the write returns, not only
// after the close: a process that dies before closing keeps what it acknowledged.
TEST(OsFileSparse, ZerosPastTheEndGrowTheFileAtOnce) {
  temp_dir d;
  const std::string p = d.sub("sp");
  os_file* f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_SPARSE_W | OS_PF_CREAT);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->sparse, 1);
  std::vector<uint8_t> buf(4 * K64, 0);
  std::fill(buf.begin(), buf.begin() + K64, 0x5a);
  EXPECT_EQ(os_file_pwrit(f, buf.data(), buf.size(), 0), static_cast<int64_t>(buf.size()));
  EXPECT_EQ(file_size(p), static_cast<int64_t>(4 * K64));
  std::vector<uint8_t> zeros(2 * K64, 0);
  EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 8 * K64),
            static_cast<int64_t>(zeros.size()));
  EXPECT_EQ(file_size(p), static_cast<int64_t>(10 * K64));
  // Zeros inside the file neither grow nor cut it.
  EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), K64), static_cast<int64_t>(zeros.size()));
  EXPECT_EQ(file_size(p), static_cast<int64_t>(10 * K64));
  EXPECT_TRUE(os_file_close(f));
  const std::string body = read_file(p);
  ASSERT_EQ(body.size(), 10 * K64);
  EXPECT_EQ(body.find_first_not_of('\0', K64), std::string::npos);
  EXPECT_EQ(body.find_first_not_of(static_cast<char>(0x5a)), K64);
}

TEST(OsFileSparse, CloseNeitherCutsDataNorUndoesAShrink) {
  temp_dir d;
  const std::string p = d.sub("sp");
  ASSERT_TRUE(qv_test::write_file(p, std::string(10000, 'x')));
  os_file* f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_SPARSE_W);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->logical_end, 10000);
  EXPECT_EQ(os_file_pwrit(f, "ab", 2, 0), 2);
  EXPECT_TRUE(os_file_close(f));
  EXPECT_EQ(file_size(p), 10000);  // a write inside the file keeps its size

  f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_SPARSE_W);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(os_file_ftruncate(f, 100));
  EXPECT_TRUE(os_file_close(f));
  EXPECT_EQ(file_size(p), 100);  // the shrink stays

  f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_SPARSE_W);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(os_file_seek(f, 0, 2), 100);
  const std::string more(5000, 'y');
  testing::internal::CaptureStderr();
  EXPECT_EQ(os_file_write(f, more.data(), more.size()), 5000);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("sparse_mode, maybe bug!"), std::string::npos);
  EXPECT_TRUE(os_file_close(f));
  EXPECT_EQ(file_size(p), 5100);  // sequential writes are not cut at close
}

// Bytes another handle put in the file while a sparse handle was open survive its close.
TEST(OsFileSparse, CloseKeepsWhatOtherHandlesWrote) {
  struct Case {
    const char* name;
    size_t initial;     // bytes of 'x' before the sparse handle opens
    size_t other_off;   // then another handle writes other_len bytes of 'o' here (SIZE_MAX:
    size_t other_len;   //   appended)
    size_t sparse_off;  // then the sparse handle writes sparse_len bytes of fill here
    size_t sparse_len;
    char fill;
  } cases[] = {
      {"written far past by another handle", 0, 0, 1 << 20, 0, 4096, 's'},
      {"appended by another handle", 10000, SIZE_MAX, 5000, 0, 2, 's'},
      {"a trailing hole past another handle's end", 0, 0, 3 * K64, 4 * K64, K64, '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    const std::string p = d.sub("sp");
    std::string shadow(c.initial, 'x');
    ASSERT_TRUE(qv_test::write_file(p, shadow));
    os_file* f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->sparse, 1);

    const int other =
        open(p.c_str(), O_WRONLY | O_CLOEXEC | (c.other_off == SIZE_MAX ? O_APPEND : 0));
    ASSERT_GE(other, 0);
    const size_t at = c.other_off == SIZE_MAX ? shadow.size() : c.other_off;
    const std::string other_data(c.other_len, 'o');
    ASSERT_EQ(pwrite(other, other_data.data(), other_data.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(other_data.size()));
    close(other);
    if (shadow.size() < at + other_data.size()) shadow.resize(at + other_data.size(), '\0');
    shadow.replace(at, other_data.size(), other_data);

    const std::string sparse_data(c.sparse_len, c.fill);
    ASSERT_EQ(os_file_pwrit(f, sparse_data.data(), sparse_data.size(),
                            static_cast<int64_t>(c.sparse_off)),
              static_cast<int64_t>(sparse_data.size()));
    if (shadow.size() < c.sparse_off + sparse_data.size())
      shadow.resize(c.sparse_off + sparse_data.size(), '\0');
    shadow.replace(c.sparse_off, sparse_data.size(), sparse_data);
    EXPECT_TRUE(os_file_close(f));

    const std::string body = read_file(p);
    EXPECT_EQ(body.size(), shadow.size());
    EXPECT_TRUE(body == shadow);
  }
}

// Random positioned writes of mixed zero and data pieces, and truncations, against a shadow.
TEST(OsFileSparse, MatchesAShadowBuffer) {
  temp_dir d;
  const std::string p = d.sub("sp");
  std::mt19937 rng(12345);
  std::vector<uint8_t> shadow;
  os_file* f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_SPARSE_W);
  ASSERT_NE(f, nullptr);
  for (int op = 0; op < 60; op++) {
    SCOPED_TRACE(op);
    if (rng() % 8 == 0) {
      const size_t size = rng() % (16 * K64);
      ASSERT_TRUE(os_file_ftruncate(f, static_cast<int64_t>(size)));
      shadow.resize(size, 0);
      continue;
    }
    const size_t off = rng() % (12 * K64);
    const size_t pieces = 1 + rng() % 4;
    std::vector<uint8_t> buf;
    for (size_t i = 0; i < pieces; i++) {
      const size_t len = i + 1 == pieces ? 1 + rng() % K64 : K64;
      const bool zero = rng() % 2 == 0;
      const uint8_t v = static_cast<uint8_t>(1 + rng() % 255);
      buf.insert(buf.end(), len, zero ? 0 : v);
    }
    ASSERT_EQ(os_file_pwrit(f, buf.data(), buf.size(), static_cast<int64_t>(off)),
              static_cast<int64_t>(buf.size()));
    if (shadow.size() < off + buf.size()) shadow.resize(off + buf.size(), 0);
    std::copy(buf.begin(), buf.end(), shadow.begin() + static_cast<ptrdiff_t>(off));
  }
  EXPECT_TRUE(os_file_close(f));
  const std::string body = read_file(p);
  ASSERT_EQ(body.size(), shadow.size());
  EXPECT_TRUE(
      std::equal(shadow.begin(), shadow.end(), reinterpret_cast<const uint8_t*>(body.data())));
}

}  // namespace
