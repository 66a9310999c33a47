// The client's control calls against a daemon on loopback, each measured against its outside
// tool the same way, taking turns over rounds (bench_rounds.h), over a cached file of
// QV_BENCH_FILE_MIB MiB (2048 unless set):
// - as whole processes (this program run as our side, bench_self.h; our side connects and logs
//   in, which includes the connect's round-trip probes and their 2 x 100 ms pauses):
//   - a remote XXH3 (128-bit) hash of the file through the hashing sub-commands next to
//     "ssh 127.0.0.1 xxhsum -H2 FILE" over a loopback sshd of its own;
//   - remote XXH3-128, SHA-256 and CRC-32C digests next to the local "xxhsum -H2",
//     "openssl dgst -sha256" and "rhash --crc32c";
//   - a 1 GiB zero pattern written through the pattern-write calls next to
//     "dd if=/dev/zero ... conv=notrunc";
// - in this process after the connect: per-block SHA-256 in the server's pool mode next to its
//   single-thread mode;
// - the time from a cut connection to the interrupted call's return with session recovery on
//   (its 1 s pause included), median of five cuts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "daemon/qvsd_relay.h"
#include "libpal/libpal.h"
#include "libpal/os/os_flags.h"
#include "libpal/tframe/file_hash.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

namespace {

using qv_bench::clk;
using qv_bench::seconds_since;

struct world : qv_bench::daemon_world {
  world() {
    make_file("qv_ctl_bench_", 2048);
    make_tls_pair();
    start_qvsd();
    start_sshd();
  }

  std::string url(int port) const {
    return std::string("qvp://") + qv_test::kUser + ":" + qv_test::kPasswd + "@127.0.0.1:" +
           std::to_string(port) + "/?read_timeout=60";
  }
};

world& w() { return qv_bench::the_world<world>(); }

// The cores this process may run on (the daemon inherits them).
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::string hex_of(const uint8_t* p, size_t n) {
  std::string hex;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    hex += b;
  }
  return hex;
}

using qv_bench::side;

// A logged-in connection to url (the run's daemon unless given).
struct session {
  pl_errp e{};
  qvsd_cli_ctx* c = nullptr;
  explicit session(const std::string& url = w().url(w().qvp)) {
    c = qvsd_cli_connect_url(url.c_str(), &e);
  }
  ~session() {
    if (c != nullptr) (void)qvsd_cli_exit(c);
  }
  session(const session&) = delete;
  session& operator=(const session&) = delete;
};

// The remote hash on session s of the file at path: open, the hashing job of algorithm flag over
// the whole file in the largest steps a call takes, the result, close. The digest in hex in *hex,
// or with a per-block flag (digest_len 0) the blocks' lines of every step. false when a call
// failed.
bool remote_digest(session& s, const std::string& path, uint32_t flag, int digest_len, int pool,
                   std::string* hex) {
  qvsd_cli_file* f = s.c != nullptr ? qvsd_cli_open(s.c, path.c_str(), OS_PF_RO) : nullptr;
  if (f == nullptr) return false;
  os_stat_info st{};
  bool ok = qvsd_cli_fstat(f, &st) == 0 && qvsd_cli_hash_init(f, flag, 1 << 20, pool, nullptr) == 0;
  // The state text of a step; the block lines of a step (128 blocks of at most 64 bytes each).
  char state[4096];
  static char lines[32768];
  hex->clear();
  const int64_t size = static_cast<int64_t>(st.size);
  const int64_t step = FILE_HASH_MAX_CHUNK;
  for (int64_t off = 0; ok && off < size; off += step) {
    const auto n = static_cast<uint32_t>(std::min<int64_t>(step, size - off));
    ok = qvsd_cli_hash_cal(f, off, n, state, sizeof state) >= 0;
    if (ok && digest_len == 0) {
      ok = qvsd_cli_hash_get2(f, lines, sizeof lines) >= 0;
      *hex += lines;
    }
  }
  if (ok && digest_len > 0) {
    uint8_t dig[64];
    ok = qvsd_cli_hash_get(f, flag, dig, sizeof dig) >= digest_len;
    *hex = hex_of(dig, static_cast<size_t>(digest_len));
  }
  (void)qvsd_cli_close(f);
  return ok;
}

// Our sides as processes of their own:
// "digest URL FILE FLAG LEN": connect, log in, the digest (remote_digest) printed in hex;
// "pattern URL FILE BYTES": connect, log in, BYTES zeros over the file by pattern writes of a
// 1 MiB buffer.
int side_digest(const std::vector<std::string>& a) {
  if (a.size() != 4) return 1;
  session s(a[0]);
  std::string hex;
  if (!remote_digest(s, a[1], static_cast<uint32_t>(std::stoul(a[2])), std::stoi(a[3]), 0, &hex))
    return 1;
  std::printf("%s\n", hex.c_str());
  return 0;
}
int side_pattern(const std::vector<std::string>& a) {
  if (a.size() != 3) return 1;
  session s(a[0]);
  qvsd_cli_file* f = s.c != nullptr ? qvsd_cli_open(s.c, a[1].c_str(), OS_PF_RW) : nullptr;
  const int64_t size = std::atoll(a[2].c_str());
  const bool ok = f != nullptr && qvsd_cli_pwritex_init(f, 0, 1 << 20) == 0 &&
                  qvsd_cli_pwritex(f, 0, size, 0) == size;
  if (f != nullptr) (void)qvsd_cli_close(f);
  return ok ? 0 : 1;
}
const qv_bench::self_side reg_digest{"digest", side_digest};
const qv_bench::self_side reg_pattern{"pattern", side_pattern};

// A timed process whose first word of output (or the word after "= ", as openssl prints it)
// is a digest: seconds, the digest in *hex.
double digest_process(const std::vector<std::string>& args, std::string* hex) {
  std::string out;
  const double s = w().run_timed(args, &out);
  const size_t eq = out.rfind("= ");
  *hex = eq != std::string::npos ? out.substr(eq + 2) : out.substr(0, out.find_first_of(" \n"));
  while (!hex->empty() && (hex->back() == '\n' || hex->back() == ' ')) hex->pop_back();
  return s;
}

std::vector<std::string> ours_digest(uint32_t flag, int len) {
  return qv_bench::self_argv("digest", {w().url(w().qvp), w().file, std::to_string(flag),
                                        std::to_string(len)});
}

// Whole processes: the remote XXH3 of the file against ssh running xxhsum on it.
void BM_RemoteXXH3(benchmark::State& state) {
  std::string ours, theirs;
  const auto ours_argv = ours_digest(FILE_HASH_XXH3, 16);
  const auto ssh_argv = w().ssh_argv({"xxhsum -H2 " + w().file});
  qv_bench::compare(state,
                    {.what = "remote XXH3-128 as a whole process, time vs ssh xxhsum -H2",
                     .target = 0.5,
                     .rounds = 5,
                     .as_time = true},
                    side{"qvsd", [&] { return digest_process(ours_argv, &ours); }},
                    side{"ssh_xxhsum", [&] { return digest_process(ssh_argv, &theirs); }});
  if (ours != theirs.substr(0, 32)) w().die("digests differ: " + ours + " / " + theirs);
}
BENCHMARK(BM_RemoteXXH3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

struct local_algo {
  const char* what;
  uint32_t flag;
  int len;
  std::vector<std::string> tool;
  double min_speed;  // the tool's time over ours, at least
};

// Whole processes: the remote digest against the local tool over the same cached file.
void BM_DigestVsTool(benchmark::State& state) {
  static const local_algo algos[] = {
      {"remote XXH3-128 as a whole process vs xxhsum -H2", FILE_HASH_XXH3, 16, {"xxhsum", "-H2"},
       0.8},
      {"remote SHA-256 as a whole process vs openssl dgst", FILE_HASH_SHA256, 32,
       {"openssl", "dgst", "-sha256"}, 0.9},
      {"remote CRC-32C as a whole process vs rhash --crc32c", FILE_HASH_CRC32C, 4,
       {"rhash", "--crc32c"}, 1.0},
  };
  const local_algo& a = algos[state.range(0)];
  std::vector<std::string> tool = a.tool;
  tool.push_back(w().file);
  const auto ours_argv = ours_digest(a.flag, a.len);
  std::string ours, theirs;
  qv_bench::compare(state, {.what = a.what, .target = a.min_speed, .rounds = 5},
                    side{"qvsd", [&] { return digest_process(ours_argv, &ours); }},
                    side{"tool", [&] { return digest_process(tool, &theirs); }});
  // The server sends CRC-32C in little-endian byte order; the tool prints the value.
  if (a.flag == FILE_HASH_CRC32C && ours.size() == 8)
    ours = ours.substr(6, 2) + ours.substr(4, 2) + ours.substr(2, 2) + ours.substr(0, 2);
  if (ours != theirs) w().die(std::string(a.tool[0]) + " digests differ: " + ours + " / " + theirs);
}
BENCHMARK(BM_DigestVsTool)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// In this process after the connect: per-block SHA-256 of 1 MiB blocks over the whole file in
// pool mode (the server's pool, one task a block) against single-thread mode; both lists must
// agree.
void BM_PoolBlocks(benchmark::State& state) {
  std::string pooled, single;
  session s;
  if (s.c == nullptr) w().die(std::string("connect: ") + errp_get_msg(&s.e));
  const auto run = [&](int pool, std::string* out) {
    const auto t0 = clk::now();
    if (!remote_digest(s, w().file, FILE_HASH_PSHA256, 0, pool, out))
      w().die(std::string("per-block hash: ") + errp_get_msg(&s.e));
    return seconds_since(t0);
  };
  qv_bench::compare(state,
                    {.what = "per-block SHA-256 after connect, pool vs single-thread",
                     .target = usable_cpus() >= 8 ? 4.0 : 0.0,
                     .rounds = 5},
                    side{"pool", [&] { return run(1, &pooled); }},
                    side{"single", [&] { return run(0, &single); }});
  if (pooled != single || pooled.size() < static_cast<size_t>(w().size >> 20) * 64)
    w().die("per-block lists differ");
  state.counters["cpus"] = usable_cpus();
}
BENCHMARK(BM_PoolBlocks)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Whole processes: a zero pattern written over a 1 GiB file through the pattern-write calls
// (1 MiB buffer) against dd from /dev/zero with 1 MiB blocks. The file's pages are written back
// before every run, so each starts with none dirty.
void BM_PatternWrite(benchmark::State& state) {
  const std::string path = w().dir.sub("pattern.img");
  const int64_t size = int64_t{1} << 30;
  const std::vector<std::string> dd = {"dd", "if=/dev/zero", "of=" + path, "bs=1M", "count=1024",
                                       "conv=notrunc", "status=none"};
  if (!qv_bench::run_args(dd)) w().die("dd failed");
  auto settle = [&] {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) w().die("fdatasync " + path);
    ::close(fd);
  };
  const auto ours = qv_bench::self_argv("pattern", {w().url(w().qvp), path, std::to_string(size)});
  qv_bench::compare(state,
                    {.what = "1 GiB pattern write as a whole process vs dd",
                     .target = 0.9,
                     .rounds = 5,
                     .amount = 1024,
                     .unit = "MiB/s"},
                    side{"qvsd",
                         [&] {
                           settle();
                           return w().run_timed(ours);
                         }},
                    side{"dd", [&] {
                           settle();
                           return w().run_timed(dd);
                         }});
  std::string out;
  if (!qv_bench::run_tool({"cmp", "-n", "1073741824", path.c_str(), "/dev/zero"}, &out))
    w().die("the pattern write left other bytes: " + out);
  ::unlink(path.c_str());
}
BENCHMARK(BM_PatternWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Five cuts: the median time from the cut to the interrupted call's return, with its range.
void BM_RecoveryTime(benchmark::State& state) {
  std::vector<double> times;
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      qv_test::cutting_relay r(w().qvp);
      pl_errp e{};
      qvsd_cli_ctx* c = qvsd_cli_connect_url(w().url(r.port).c_str(), &e);
      if (c == nullptr) w().die(std::string("connect: ") + errp_get_msg(&e));
      if (qvsd_cli_enable_recovery(c) != 0) w().die(std::string("recovery: ") + errp_get_msg(&e));
      qvsd_cli_file* f = qvsd_cli_open(c, w().file.c_str(), OS_PF_RO);
      if (f == nullptr) w().die(std::string("open: ") + errp_get_msg(&e));
      r.cut_after(200000);
      if (qvsd_cli_pread(f, buf.data(), static_cast<int64_t>(buf.size()), 0) !=
          static_cast<int64_t>(buf.size()))
        w().die(std::string("pread: ") + errp_get_msg(&e));
      times.push_back(seconds_since(r.cut_at()));
      (void)qvsd_cli_close(f);
      (void)qvsd_cli_exit(c);
    }
  }
  const double med = qv_bench::median(times);
  state.SetIterationTime(med);
  state.counters["cut_to_return_s"] = med;
  state.counters["lo_s"] = *std::min_element(times.begin(), times.end());
  state.counters["hi_s"] = *std::max_element(times.begin(), times.end());
  state.counters["without_pause_s"] = med - 1.0;
  state.counters["load"] = qv_bench::load_now();
  state.SetLabel("median of 5 cuts, 1 s pause included");
}
BENCHMARK(BM_RecoveryTime)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_daemon<world>(argc, argv, qvsd_cli_init, nullptr);
}
