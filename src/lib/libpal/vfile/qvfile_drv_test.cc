// Stream drivers and the layer's start and stop: the driver table, the memory writer, the
// temporary file, descriptors and pipes, volume-index names and archive paths, the cipher hook,
// and re-creating the standard streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "libpal/memory/mem_buf.h"
#include "libpal/vfile/internal/qvfile_internal.h"
#include "libpal/vfile/qvfile_test_util.h"

namespace {

class QvfileDrvTest : public ::testing::Test {
 protected:
  void SetUp() override { qvtest_start(); }
  qv_test::temp_dir dir_;
};

TEST_F(QvfileDrvTest, DriverTableById) {
  EXPECT_EQ(qvfile_get_drv(QVFILE_DRV_FILE), qvfile_get_file_drv());
  EXPECT_EQ(qvfile_get_drv(0), qvfile_get_def_drv());
  for (int id = 0; id <= 5; id++) {
    SCOPED_TRACE(id);
    EXPECT_NE(qvfile_get_drv(id), nullptr);
  }
  EXPECT_EQ(qvfile_get_drv(5)->open, nullptr);  // descriptor streams come from qvfdopen only
  EXPECT_NE(qvfile_get_drv(5)->read, nullptr);
  EXPECT_EQ(qvfile_get_drv(6), nullptr);
  EXPECT_EQ(qvfile_get_drv(-1), nullptr);
  EXPECT_EQ(qvfile_set_def_drv(nullptr), qvfile_get_file_drv());
}

TEST_F(QvfileDrvTest, MemoryWriterFillsGapsWithZeros) {
  qvfile_handle* f = qvopen_mem();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvwrite("ab", 1, 2, f), 2);
  ASSERT_EQ(qvseek(f, 5, 0), 0);
  EXPECT_EQ(qvputc('c', f), 'c');
  ASSERT_EQ(qvflush(f), 0);
  EXPECT_EQ(qvsize(f), 6);
  const auto* m = static_cast<qvfile_mem*>(f->handle);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->buf->data), m->buf->len),
            std::string("ab\0\0\0c", 6));
  EXPECT_EQ(m->buf->data[m->buf->len], 0);
  EXPECT_EQ(qvseek(f, -1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(qvgetc(f), -1);  // no read slot
  EXPECT_EQ(qvclose(f), 0);

  errno = 0;
  EXPECT_EQ(qvopen_drv_id(QVFILE_DRV_MEM, "/mem", "r"), nullptr);
  EXPECT_EQ(errno, EPERM);
}

TEST_F(QvfileDrvTest, TemporaryFileReadsBackWhatWasWritten) {
  qvfile_handle* f = qvtmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvputs("first", f), '\n');
  EXPECT_EQ(qvflush(f), 0);
  EXPECT_EQ(qvsize(f), 6);
  const int fd = qvfileno(f);
  EXPECT_EQ(fd, -1);  // not an OS-file stream
  ASSERT_EQ(qvseek(f, 0, 0), 0);
  char line[16];
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "first\n");
  EXPECT_EQ(qvputs("second", f), '\n');  // a write right after a read
  ASSERT_EQ(qvseek(f, 0, 0), 0);
  char all[32] = {};
  EXPECT_EQ(qvread(all, 1, sizeof all - 1, f), 13u);
  EXPECT_STREQ(all, "first\nsecond\n");
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileDrvTest, DescriptorStreamAndFileDescriptors) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  qvfile_handle* r = qvfdopen(p[0], "r");
  qvfile_handle* w = qvfdopen(p[1], "w");
  ASSERT_NE(r, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(qvfileno(r), p[0]);
  EXPECT_EQ(qvputs("over the pipe", w), '\n');
  EXPECT_EQ(qvclose(w), 0);  // owns the descriptor: the writer end closes
  char line[32];
  ASSERT_NE(qvgets(line, sizeof line, r), nullptr);
  EXPECT_STREQ(line, "over the pipe\n");
  EXPECT_EQ(qvgets(line, sizeof line, r), nullptr);
  EXPECT_EQ(qveof(r), 1);
  EXPECT_EQ(qvclose(r), 0);
  EXPECT_EQ(fcntl(p[0], F_GETFD), -1);
  EXPECT_EQ(qvfdopen(-1, "r"), nullptr);

  const std::string path = dir_.sub("fd.txt");
  qvfile_handle* f = qvopen(path.c_str(), "w", 0);
  ASSERT_NE(f, nullptr);
  const int fd = qvfileno(f);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(qvfile_pl_fd(f), -1);  // not entered in the descriptor layer
  EXPECT_EQ(qvclose(f), 0);
}

// A stream on a FIFO cannot seek: the byte-order mark check gives its bytes back.
TEST_F(QvfileDrvTest, MarkCheckOnAPipeLosesNothing) {
  const std::string path = dir_.sub("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&path] {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const char text[] = "hello fifo\nsecond\n";
    EXPECT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
  });
  qvfile_handle* f = qvopen(path.c_str(), "r", 0);
  writer.join();
  ASSERT_NE(f, nullptr);
  char line[32];
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "hello fifo\n");
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "second\n");
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileDrvTest, VolumeNamesFailArchivePathsOpenPlainly) {
  errno = 0;
  EXPECT_EQ(qvopen("0:/inside.txt", "r", 0), nullptr);
  EXPECT_EQ(qvopen("7:x", "r", 0), nullptr);
  char out[4096];
  EXPECT_EQ(qvfile_vfs_mount("/tmp/x.zip", out, ""), -1);
  EXPECT_EQ(qvfile_vfs_umount("0"), -1);

  const std::string zipdir = dir_.sub("a.ZIP");
  ASSERT_EQ(mkdir(zipdir.c_str(), 0700), 0);
  qv_test::write_file(zipdir + "/b.txt", "plain\n");
  qvfile_handle* f = qvopen((zipdir + "/b.txt").c_str(), "r", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->drv, qvfile_get_file_drv());
  char line[16];
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "plain\n");
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileDrvTest, CipherNeedsInstalledHooks) {
  qvfile_handle* f = qvopen_str("abc");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvfile_set_crypt_key(f, "", "0123456789abcdef"), -1);
  EXPECT_EQ(qvfile_crypt_from_url(f, "/x?alg=aes&key=00"), 0);
  EXPECT_EQ(f->crypt_ctx, nullptr);
  EXPECT_EQ(qvclose(f), 0);
}

// Installed hooks cannot be removed again, so this runs in a child process.
int xor_state = 0x5A;
void* xor_open(const char*, const char* key) { return key[0] != '\0' ? &xor_state : nullptr; }
void xor_close(void*) {}
int xor_crypt(void* ctx, int, void* data, size_t len, int64_t pos) {
  auto* b = static_cast<uint8_t*>(data);
  for (size_t i = 0; i < len; i++) b[i] ^= static_cast<uint8_t>(*static_cast<int*>(ctx) + pos + i);
  return 0;
}

TEST_F(QvfileDrvTest, CipherHooksSeeEveryByteAtItsPosition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = dir_.sub("enc.bin");
  EXPECT_EXIT(
      {
        qvtest_start();
        qvfile_set_crypt_func(xor_open, xor_close, xor_crypt);
        const std::string url = path + "?key=k1";
        std::string plain(300000, '\0');
        for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i % 253);
        qvfile_handle* f = qvopen(url.c_str(), "wb", 0);
        bool ok = f != nullptr && f->crypt_ctx != nullptr;
        const char head[] = "head";
        ok = ok && qvwrite(head, 1, 4, f) == 4;
        ok = ok && qvwrite(plain.data(), 1, plain.size(), f) == static_cast<int64_t>(plain.size());
        ok = ok && qvclose(f) == 0;
        const std::string raw = qv_test::read_file(path);
        const std::string want = "head" + plain;
        ok = ok && raw.size() == want.size();
        for (size_t i = 0; ok && i < raw.size(); i++) {
          ok = static_cast<uint8_t>(raw[i]) ==
               static_cast<uint8_t>(want[i] ^ static_cast<uint8_t>(0x5A + i));
        }
        f = qvopen(url.c_str(), "rb", 0);
        std::string back(want.size(), '\0');
        ok = ok && f != nullptr && qvseek(f, 2, 0) == 0 &&
             qvread(back.data(), 1, back.size(), f) == want.size() - 2 &&
             back.substr(0, want.size() - 2) == want.substr(2);
        if (f != nullptr) (void)qvclose(f);
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A volume driver whose volumes are the archive paths and whose files read back as
// "<archive>|<name>". Installed drivers cannot be removed again: the test runs in a child.
int g_umounts = 0;
void* vol_mount(const char* path, const char*, pl_errp*) { return new std::string(path); }
void vol_umount(void* v) {
  g_umounts++;
  delete static_cast<std::string*>(v);
}
void* vol_open(void* v, const char* name, uint32_t) {
  auto* s = new rec_state;
  s->data = *static_cast<std::string*>(v) + "|" + name;
  return s;
}
int vol_close(void* h) {
  delete static_cast<rec_state*>(h);
  return 0;
}

const qvfile_drv kVolDrv = {.mount = vol_mount,
                            .umount = vol_umount,
                            .open = vol_open,
                            .close = vol_close,
                            .seek = rec_seek,
                            .read = rec_read};

std::string read_all(qvfile_handle* f) {
  std::string out;
  for (int c; (c = qvgetc(f)) >= 0;) out.push_back(static_cast<char>(c));
  return out;
}

TEST_F(QvfileDrvTest, VolumeDriverMountsArchivesAndIndexes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qvtest_start();
        qvfile_vfs_set_drv(&kVolDrv);
        bool ok = true;
        qvfile_handle* f = qvopen("/x/a.Zip/in/b.txt", "r", 0);
        ok = ok && f != nullptr && (f->flags & QVF_VOL_SHARED) == 0 &&
             read_all(f) == "/x/a.Zip|in/b.txt";
        ok = ok && qvclose(f) == 0 && g_umounts == 1;
        char out[4096];
        ok = ok && qvfile_vfs_mount("/y/c.7z", out, "") == 0 && std::string(out) == "0";
        f = qvopen("0:inner", "r", 0);
        ok = ok && f != nullptr && (f->flags & QVF_VOL_SHARED) != 0 &&
             read_all(f) == "/y/c.7z|inner";
        ok = ok && qvclose(f) == 0 && g_umounts == 1;  // a table volume stays mounted
        ok = ok && qvopen("1:x", "r", 0) == nullptr;
        ok = ok && qvfile_vfs_umount("0") == 0 && g_umounts == 2;
        ok = ok && qvopen("0:x", "r", 0) == nullptr && qvfile_vfs_umount("0") == -1;
        ok = ok && qvopen("/x/a.zipper/b", "r", 0) == nullptr && g_umounts == 2;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(QvfileDrvTest, StandardStreamsComeBackAfterExit) {
  ASSERT_NE(qv_stdout, nullptr);
  EXPECT_EQ(qv_stdout->own_handle, 0u);
  EXPECT_EQ(qvfileno(qv_stderr), 2);
  EXPECT_EQ(qvprintf(qv_stdout, "%s", ""), 0);
  ASSERT_EQ(qvfile_exit(), 0);
  EXPECT_EQ(qv_stdin, nullptr);
  EXPECT_EQ(qv_stdout, nullptr);
  EXPECT_EQ(qv_stderr, nullptr);
  EXPECT_EQ(g_pl_stdout->ops != nullptr, true);  // the handles stay with the descriptor layer
  qvfile_init_std_env();
  EXPECT_NE(qv_stdin, nullptr);
  EXPECT_NE(qv_stdout, nullptr);
  EXPECT_NE(qv_stderr, nullptr);
  EXPECT_EQ(qvfile_init(), 0);
  void* old = qv_stderr->handle;
  EXPECT_EQ(qvfile_set_std_handle(2, g_pl_stdout), 0);
  EXPECT_EQ(qv_stderr->handle, g_pl_stdout);
  EXPECT_EQ(qvfile_set_std_handle(2, old), 0);
  EXPECT_EQ(qvfile_set_std_handle(3, old), -1);
}

}  // namespace

namespace {

// Command output as a stream: standard output, or standard error when the output stayed empty;
// a flood on standard error does not stall the reading of standard output.
TEST_F(QvfileDrvTest, CommandOutputStreams) {
  struct row {
    const char* cmd;
    std::string want;
  };
  const row rows[] = {
      {"echo hi; echo err >&2", "hi\n"},
      {"echo only-err >&2", "only-err\n"},
      {"true", ""},
      {"head -c 200000 /dev/zero | tr '\\000' e >&2; echo out", "out\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cmd);
    qvfile_handle* f = qvpopen(r.cmd, "r");
    ASSERT_NE(f, nullptr);
    std::string got;
    char buf[4096];
    size_t n;
    while ((n = qvread(buf, 1, sizeof(buf), f)) > 0) got.append(buf, n);
    EXPECT_EQ(got, r.want);
    EXPECT_EQ(qvclose(f), 0);
  }
}

}  // namespace
