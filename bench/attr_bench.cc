// The attribute and directory requests through the client library against the real daemon on
// loopback, next to an SSH server of our own in the same run, both sides of every row as whole
// processes (this program run as our side, bench_self.h) taking turns over rounds
// (bench_rounds.h): listing a directory of QV_BENCH_DIR_ENTRIES entries (100,000 unless set)
// with opendir2/readdir2 against "ssh HOST ls -la DIR" and "sftp -b" with "ls -l DIR"; stat round
// trips on one connection against a batch of sftp stats ("ls -l" of one file); and a pattern
// write of 1 GiB with pwritx against dd from /dev/zero with conv=notrunc (both over blocks the
// file has, each after a sync).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "libpal/libpal.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/internal/sd_cli_comm.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

namespace {

using qv_bench::clk;
using qv_bench::seconds_since;

constexpr int kStats = 20000;
constexpr int64_t kWriteBytes = int64_t{1} << 30;
constexpr int32_t kWritePiece = 1 << 20;

// The directory, the daemon and the SSH server, made once outside every measurement.
struct world : qv_bench::daemon_world {
  std::string list_dir, big;
  int entries = 100000;

  world() {
    const char* n = std::getenv("QV_BENCH_DIR_ENTRIES");
    if (n != nullptr) entries = std::atoi(n);
    list_dir = dir.sub("list");
    if (mkdir(list_dir.c_str(), 0755) != 0) die("mkdir");
    for (int i = 0; i < entries; i++) {
      char name[64];
      std::snprintf(name, sizeof name, "/entry_%06d.dat", i);
      const int fd = ::open((list_dir + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) die("create");
      ::close(fd);
    }
    file = dir.sub("one");
    if (!qv_test::write_file(file, "x")) die("file");
    big = dir.sub("big");
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) die("big");
    ::close(fd);
    // Written once, so that both writers overwrite blocks the file already has.
    if (!qv_bench::run_tool({"dd", "if=/dev/zero", ("of=" + big).c_str(), "bs=1M", "count=1024",
                             "status=none"})) {
      die("dd");
    }
    start_qvsd();
    start_sshd();
  }

  std::string url() const { return base() + "/?read_timeout=60&pack=lz4"; }
};

world& w() { return qv_bench::the_world<world>(); }

using qv_bench::side;

// Our sides as processes of their own, each connecting and logging in first:
// "ls URL DIR": the directory listed with opendir2/readdir2;
// "stat URL FILE N": N stats of the file on the one connection;
// "pwritx URL FILE BYTES": BYTES zeros written over the file from offset 0 by pattern writes of
// kWritePiece.
qvsd_cli_ctx* side_connect(const std::string& url) {
  pl_errp err{};
  return qvsd_cli_connect_url(url.c_str(), &err);
}

int side_ls(const std::vector<std::string>& a) {
  qvsd_cli_ctx* c = a.size() == 2 ? side_connect(a[0]) : nullptr;
  if (c == nullptr) return 1;
  qvsd_cli_dir_ctx* d = qvsd_cli_opendir2(c, a[1].c_str(), nullptr, 0);
  int n = 0;
  if (d != nullptr) {
    while (qvsd_cli_readdir(d) != nullptr) n++;
    (void)qvsd_cli_closedir(d);
  }
  (void)qvsd_cli_exit(c);
  return d != nullptr && n > 0 ? 0 : 1;
}

int side_stat(const std::vector<std::string>& a) {
  qvsd_cli_ctx* c = a.size() == 3 ? side_connect(a[0]) : nullptr;
  if (c == nullptr) return 1;
  const int n = std::atoi(a[2].c_str());
  int ok = 0;
  for (os_stat_info st{}; ok < n && qvsd_cli_stat(c, a[1].c_str(), &st) == 0;) ok++;
  (void)qvsd_cli_exit(c);
  return ok == n ? 0 : 1;
}

int side_pwritx(const std::vector<std::string>& a) {
  qvsd_cli_ctx* c = a.size() == 3 ? side_connect(a[0]) : nullptr;
  if (c == nullptr) return 1;
  qvsd_cli_file* f = qvsd_cli_open2(c, a[1].c_str(), OS_O_RDWR, 0);
  const int64_t bytes = std::atoll(a[2].c_str());
  bool ok = f != nullptr;
  for (int64_t off = 0; ok && off < bytes; off += kWritePiece) {
    int32_t got = 0;
    ok = cli_pwritx(c, f->fd, 0, kWritePiece, off, &got) == 0 && got == kWritePiece;
  }
  if (f != nullptr) (void)qvsd_cli_close(f);
  (void)qvsd_cli_exit(c);
  return ok ? 0 : 1;
}
const qv_bench::self_side reg_ls{"ls", side_ls};
const qv_bench::self_side reg_stat{"stat", side_stat};
const qv_bench::self_side reg_pwritx{"pwritx", side_pwritx};

side process(const char* name, std::vector<std::string> args, double target = 0) {
  return side{name, [args = std::move(args)] { return w().run_timed(args); }, target};
}

// Whole processes: our listing of the big directory against "ssh HOST ls -la DIR" and sftp's
// "ls -l DIR".
void BM_List(benchmark::State& state) {
  const std::string batch = w().ssh_dir + "/list_batch";
  if (!qv_test::write_file(batch, "ls -l " + w().list_dir + "\n")) w().die("batch");
  qv_bench::compare(state,
                    {.what = "listing a directory as a whole process, time vs", .rounds = 5,
                     .as_time = true},
                    {process("ours", qv_bench::self_argv("ls", {w().url(), w().list_dir})),
                     process("ssh_ls", w().ssh_argv({"ls", "-la", w().list_dir}), 1.2),
                     process("sftp_ls", w().sftp_argv(batch), 0.5)});
}
BENCHMARK(BM_List)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Whole processes: kStats stats on one connection against a batch of as many sftp stats.
void BM_Stat(benchmark::State& state) {
  const std::string batch = w().ssh_dir + "/stat_batch";
  std::string text;
  for (int i = 0; i < kStats; i++) text += "ls -l " + w().file + "\n";
  if (!qv_test::write_file(batch, text)) w().die("batch");
  qv_bench::compare(
      state,
      {.what = "stats on one connection as a whole process vs sftp batch",
       .target = 2.0,
       .rounds = 5,
       .amount = kStats,
       .unit = "stats/s"},
      process("ours", qv_bench::self_argv("stat", {w().url(), w().file,
                                                         std::to_string(kStats)})),
      process("sftp", w().sftp_argv(batch)));
}
BENCHMARK(BM_Stat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Whole processes: 1 GiB of zeros by pattern writes against dd from /dev/zero, both over blocks
// the file has, each after a sync.
void BM_Pwritx(benchmark::State& state) {
  const std::vector<std::string> ours =
      qv_bench::self_argv("pwritx", {w().url(), w().big, std::to_string(kWriteBytes)});
  const std::vector<std::string> dd = {"dd", "if=/dev/zero", "of=" + w().big, "bs=1M",
                                       "count=1024", "conv=notrunc", "status=none"};
  qv_bench::compare(state,
                    {.what = "1 GiB pattern write as a whole process vs dd conv=notrunc",
                     .target = 0.9,
                     .rounds = 5,
                     .amount = static_cast<double>(kWriteBytes >> 20),
                     .unit = "MiB/s"},
                    side{"ours",
                         [&] {
                           ::sync();  // no writeback of an earlier pass inside the measurement
                           return w().run_timed(ours);
                         }},
                    side{"dd", [&] {
                           ::sync();
                           return w().run_timed(dd);
                         }});
}
BENCHMARK(BM_Pwritx)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_daemon<world>(argc, argv, qvsd_cli_init, nullptr);
}
