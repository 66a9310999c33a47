// Whole-file reading: the mapped path and the read loop give the one-shot CRC-32C of the same
// bytes (and rhash's) for awkward sizes, pipes and /proc files, a file cut shorter under the
// reader, and bus errors that are not the reader's still reach the handler that was there.
#include "libpal/hash/internal/whole_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/hash/crc.h"
#include "support/fs_fixture.h"

namespace {

constexpr size_t kMiB = 1u << 20;

std::string random_bytes(size_t len, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(len, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

uint32_t crc_of(const std::string& s, size_t len) {
  return hash_crc32c(s.data(), len, 0);
}

void crc_sink(void* arg, const uint8_t* p, size_t n) {
  auto* c = static_cast<uint32_t*>(arg);
  *c = hash_crc32c(p, n, *c);
}

// CRC-32C of the file through the mapped path (mapped) or the read loop; -1 on failure.
int64_t file_crc(const std::string& path, bool mapped) {
  uint32_t crc = 0;
  if (pl_hash::read_whole_file(path.c_str(), crc_sink, &crc, mapped ? sizeof crc : 0) != 0)
    return -1;
  return crc;
}

TEST(WholeFile, AwkwardSizesMatchOneShotAndRhash) {
  qv_test::temp_dir d;
  // Around pages, the read chunk (2 MiB) and the mapping window (8 MiB).
  const size_t sizes[] = {
      0, 1, 4095, 4096, 4097, 2 * kMiB + 9, 8 * kMiB - 1, 8 * kMiB, 8 * kMiB + 1, 16 * kMiB + 4099};
  const std::string data = random_bytes(sizes[std::size(sizes) - 1], 3);
  std::vector<std::string> rhash_args = {"rhash", "--printf=%{crc32c}\\n"};
  std::string want_rhash;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const size_t len = sizes[i];
    SCOPED_TRACE(testing::Message() << "len " << len);
    const std::string path = d.sub("f" + std::to_string(i));
    ASSERT_TRUE(qv_test::write_file(path, data.substr(0, len)));
    EXPECT_EQ(file_crc(path, true), crc_of(data, len));
    EXPECT_EQ(file_crc(path, false), crc_of(data, len));
    rhash_args.push_back(path);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x\n", crc_of(data, len));
    want_rhash += hex;
  }
  EXPECT_EQ(qv_test::run_capture(rhash_args), want_rhash);
  EXPECT_EQ(file_crc(d.sub("missing"), true), -1);
}

TEST(WholeFile, FifoAndProcFilesTakeTheReadLoop) {
  qv_test::temp_dir d;
  const std::string fifo = d.sub("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string data = random_bytes(3 * kMiB + 5, 4);
  std::thread writer([&] {
    qv::unique_fd w(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    size_t off = 0;
    while (w && off < data.size()) {
      const ssize_t n =
          write(w.get(), data.data() + off, std::min<size_t>(100000, data.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  EXPECT_EQ(file_crc(fifo, true), crc_of(data, data.size()));
  writer.join();

  // Says 0 bytes, has some.
  std::string cmdline;
  {
    qv::unique_fd f(open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(f && qv_test::read_to_end(f.get(), &cmdline));
  }
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(file_crc("/proc/self/cmdline", true), crc_of(cmdline, cmdline.size()));
}

// The sink cuts the file shorter on its n-th piece, before reading that piece: inside the
// mapped window it is reading (its pages past the new end fail) or ahead of it. Either way the
// result is the read loop's: the CRC of the bytes up to the new end.
struct cutting_state {
  uint32_t crc;  // the sink's state proper
  int calls;
  int cut_on_call;
  off_t cut_to;
  const char* path;
};

void cutting_sink(void* arg, const uint8_t* p, size_t n) {
  auto* s = static_cast<cutting_state*>(arg);
  if (++s->calls == s->cut_on_call) {
    EXPECT_EQ(truncate(s->path, s->cut_to), 0);
  }
  // State kept up to date as the piece is read, as a digest's would be.
  for (size_t off = 0; off < n; off += 65536)
    s->crc = hash_crc32c(p + off, std::min<size_t>(65536, n - off), s->crc);
}

TEST(WholeFile, FileCutShorterWhileReadGivesTheReadLoopsResult) {
  qv_test::temp_dir d;
  const std::string path = d.sub("cut");
  const std::string data = random_bytes(20 * kMiB + 77, 5);
  struct {
    int call;
    off_t cut;
  } const cases[] = {
      {1, 5 * kMiB + 3},   // inside the first window
      {2, 12 * kMiB + 1},  // inside the second window
      {1, 13 * kMiB + 7},  // ahead of the window being read
      {1, 2 * kMiB},       // at the end of the first read chunk
  };
  for (const auto& c : cases) {
    for (bool mapped : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << "call " << c.call << " cut " << c.cut << " mapped " << mapped);
      ASSERT_TRUE(qv_test::write_file(path, data));
      cutting_state s{0, 0, c.call, c.cut, path.c_str()};
      ASSERT_EQ(pl_hash::read_whole_file(path.c_str(), cutting_sink, &s, mapped ? sizeof s.crc : 0),
                0);
      EXPECT_EQ(s.crc, crc_of(data, static_cast<size_t>(c.cut)));
    }
  }
}

void exit_42(int) {
  _exit(42);
}

// A bus error raised by the program itself (sent, or a fault on a mapping of its own) goes to
// the handler the program had.
TEST(WholeFile, OtherBusErrorsReachThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qv_test::temp_dir d;
  const std::string path = d.sub("small");
  ASSERT_TRUE(qv_test::write_file(path, random_bytes(3 * 4096, 6)));
  const auto with_reader_installed = [&](void (*raise_it)(const std::string&)) {
    signal(SIGBUS, exit_42);
    ASSERT_GE(file_crc(path, true), 0);
    raise_it(path);
  };
  EXPECT_EXIT(with_reader_installed([](const std::string&) { raise(SIGBUS); }),
              testing::ExitedWithCode(42), "");
  EXPECT_EXIT(with_reader_installed([](const std::string& p) {
                qv::unique_fd f(open(p.c_str(), O_RDWR | O_CLOEXEC));
                auto* m = static_cast<volatile uint8_t*>(
                    mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, f.get(), 0));
                if (m == MAP_FAILED || ftruncate(f.get(), 0) != 0) return;
                (void)m[2 * 4096];
              }),
              testing::ExitedWithCode(42), "");
}

}  // namespace
