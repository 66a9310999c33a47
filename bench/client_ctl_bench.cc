// The client's control calls against a daemon on loopback, each measured against its outside
// tool, taking turns in the same run (best of three or five each), over a cached file of
// QV_BENCH_FILE_MIB MiB (2048 unless set):
// - a remote XXH3 (128-bit) hash of the file through the hashing sub-commands next to
//   "ssh 127.0.0.1 xxhsum -H2 FILE" over a loopback sshd of its own;
// - remote XXH3-128, SHA-256 and CRC-32C digests (open to close) next to the local
//   "xxhsum -H2", "openssl dgst -sha256" and "rhash --crc32c";
// - per-block SHA-256 in the server's pool mode next to its single-thread mode;
// - a 1 GiB zero pattern written through the pattern-write calls next to
//   "dd if=/dev/zero ... conv=notrunc";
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
#include <map>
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

std::map<std::string, double> g_fig;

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

// A logged-in connection. Connecting takes over 200 ms by itself (the connect sequence measures
// the round trip with pauses between its probes), so the digests measured against local tools
// run on a connection made beforehand.
struct session {
  pl_errp e{};
  qvsd_cli_ctx* c = nullptr;
  session() {
    c = qvsd_cli_connect_url(w().url(w().qvp).c_str(), &e);
    if (c == nullptr) w().die(std::string("connect: ") + errp_get_msg(&e));
  }
  ~session() { (void)qvsd_cli_exit(c); }
  session(const session&) = delete;
  session& operator=(const session&) = delete;
};

// A file open on a session (read-only unless flags say otherwise).
struct remote_file {
  session& s;
  qvsd_cli_file* f = nullptr;
  remote_file(session& on, const std::string& path, uint32_t flags = OS_PF_RO) : s(on) {
    f = qvsd_cli_open(s.c, path.c_str(), flags);
    if (f == nullptr) die("open");
  }
  ~remote_file() { (void)qvsd_cli_close(f); }
  remote_file(const remote_file&) = delete;
  remote_file& operator=(const remote_file&) = delete;
  [[noreturn]] void die(const char* what) {
    w().die(std::string(what) + ": " + errp_get_msg(&s.e));
  }
};

// The remote hash on session s: open, the hashing job of algorithm flag over the whole file in
// the largest steps a call takes, the result, close. Seconds; the digest in hex in *hex. With a
// per-block flag (digest_len 0) the blocks' lines of each step are fetched and *hex gets them all.
double remote_digest(session& s, uint32_t flag, int digest_len, int pool, std::string* hex) {
  const auto t0 = clk::now();
  remote_file r(s, w().file);
  if (qvsd_cli_hash_init(r.f, flag, 1 << 20, pool, nullptr) != 0) r.die("hash_init");
  // The state text of a step; the block lines of a step (128 blocks of at most 64 bytes each).
  char state[4096];
  static char lines[32768];
  hex->clear();
  const int64_t step = FILE_HASH_MAX_CHUNK;
  for (int64_t off = 0; off < w().size; off += step) {
    const auto n = static_cast<uint32_t>(std::min<int64_t>(step, w().size - off));
    if (qvsd_cli_hash_cal(r.f, off, n, state, sizeof state) < 0) r.die("hash_cal");
    if (digest_len == 0) {
      if (qvsd_cli_hash_get2(r.f, lines, sizeof lines) < 0) r.die("hash_get2");
      *hex += lines;
    }
  }
  if (digest_len > 0) {
    uint8_t dig[64];
    if (qvsd_cli_hash_get(r.f, flag, dig, sizeof dig) < digest_len) r.die("hash_get");
    *hex = hex_of(dig, static_cast<size_t>(digest_len));
  }
  return seconds_since(t0);
}

// The whole remote XXH3 request, connecting and leaving included.
double remote_xxh3(std::string* hex) {
  const auto t0 = clk::now();
  {
    session s;
    (void)remote_digest(s, FILE_HASH_XXH3, 16, 0, hex);
  }
  return seconds_since(t0);
}

double ssh_xxhsum(std::string* hex) {
  const auto t0 = clk::now();
  std::string out;
  const std::vector<std::string> args = w().ssh_argv({"xxhsum -H2 " + w().file});
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  if (!qv_bench::run_tool(argv, &out)) w().die("ssh xxhsum failed: " + out);
  const double s = seconds_since(t0);
  *hex = out.substr(0, 32);
  return s;
}

void BM_RemoteXXH3(benchmark::State& state) {
  double best[2] = {1e9, 1e9};
  std::string ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      best[0] = std::min(best[0], remote_xxh3(&ours));
      best[1] = std::min(best[1], ssh_xxhsum(&theirs));
    }
    state.SetIterationTime(best[0]);
  }
  if (ours != theirs) w().die("digests differ: " + ours + " / " + theirs);
  g_fig["xxh3 qvsd s"] = best[0];
  g_fig["xxh3 ssh s"] = best[1];
  state.counters["qvsd_s"] = best[0];
  state.counters["ssh_xxhsum_s"] = best[1];
  state.counters["time_ratio"] = best[0] / best[1];
  state.SetLabel("best of 3, taking turns; target time_ratio <= 0.5");
}
BENCHMARK(BM_RemoteXXH3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Rounds of the comparisons below: the machine may be shared, and the best of five is less
// often a round that lost its cores to other work.
constexpr int kRounds = 5;

// A local tool's digest of the test file: seconds; the hex digest, as the tool prints it, in *hex.
double tool_digest(const std::vector<const char*>& argv, std::string* hex) {
  const auto t0 = clk::now();
  std::string out;
  std::vector<const char*> a = argv;
  a.push_back(w().file.c_str());
  if (!qv_bench::run_tool(a, &out)) w().die(std::string(argv[0]) + " failed: " + out);
  const double s = seconds_since(t0);
  // "hex  name" (xxhsum, rhash) or "NAME(name)= hex" (openssl).
  const size_t eq = out.rfind("= ");
  *hex = eq != std::string::npos ? out.substr(eq + 2) : out.substr(0, out.find(' '));
  while (!hex->empty() && (hex->back() == '\n' || hex->back() == ' ')) hex->pop_back();
  return s;
}

struct local_algo {
  const char* name;
  uint32_t flag;
  int len;
  std::vector<const char*> tool;
  double min_speed;  // the tool's time over ours, at least
};

// The remote digest (open to close, on a connection made beforehand) and the local tool over the
// same cached file, taking turns, best of five each.
void BM_DigestVsTool(benchmark::State& state) {
  static const local_algo algos[] = {
      {"xxh3", FILE_HASH_XXH3, 16, {"xxhsum", "-H2"}, 0.8},
      {"sha256", FILE_HASH_SHA256, 32, {"openssl", "dgst", "-sha256"}, 0.9},
      {"crc32c", FILE_HASH_CRC32C, 4, {"rhash", "--crc32c"}, 1.0},
  };
  const local_algo& a = algos[state.range(0)];
  double best[2] = {1e9, 1e9};
  std::string ours, theirs;
  session s;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      best[0] = std::min(best[0], remote_digest(s, a.flag, a.len, 0, &ours));
      best[1] = std::min(best[1], tool_digest(a.tool, &theirs));
    }
    state.SetIterationTime(best[0]);
  }
  // The server sends CRC-32C in little-endian byte order; the tool prints the value.
  if (a.flag == FILE_HASH_CRC32C && ours.size() == 8)
    ours = ours.substr(6, 2) + ours.substr(4, 2) + ours.substr(2, 2) + ours.substr(0, 2);
  if (ours != theirs) w().die(std::string(a.name) + " digests differ: " + ours + " / " + theirs);
  const std::string k = a.name;
  g_fig["digest " + k + " qvsd s"] = best[0];
  g_fig["digest " + k + " tool s"] = best[1];
  state.counters["qvsd_s"] = best[0];
  state.counters["tool_s"] = best[1];
  state.counters["speed_ratio"] = best[1] / best[0];
  state.counters["extra_ms"] = (best[0] - best[1]) * 1000;
  state.SetLabel(std::string(a.name) + " vs " + a.tool[0] + ", best of 5, taking turns; target " +
                 "speed_ratio >= " + std::to_string(a.min_speed).substr(0, 3) +
                 ", extra_ms <= 50");
}
BENCHMARK(BM_DigestVsTool)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Per-block SHA-256 of 1 MiB blocks over the whole file: pool mode (the server's pool, one task
// a block) against single-thread mode, taking turns, best of five each; both lists must agree.
void BM_PoolBlocks(benchmark::State& state) {
  double best[2] = {1e9, 1e9};
  std::string pooled, single;
  session s;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      best[0] = std::min(best[0], remote_digest(s, FILE_HASH_PSHA256, 0, 1, &pooled));
      best[1] = std::min(best[1], remote_digest(s, FILE_HASH_PSHA256, 0, 0, &single));
    }
    state.SetIterationTime(best[0]);
  }
  if (pooled != single || pooled.size() < static_cast<size_t>(w().size >> 20) * 64)
    w().die("per-block lists differ");
  g_fig["pool s"] = best[0];
  g_fig["single s"] = best[1];
  state.counters["pool_s"] = best[0];
  state.counters["single_s"] = best[1];
  state.counters["speedup"] = best[1] / best[0];
  state.counters["cpus"] = usable_cpus();
  state.SetLabel("best of 5, taking turns; target speedup >= 4 on 8 cores");
}
BENCHMARK(BM_PoolBlocks)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A zero pattern written over a 1 GiB file through the pattern-write calls (1 MiB buffer; open to
// close on a connection made beforehand) against dd from /dev/zero with 1 MiB blocks, taking
// turns, best of five each.
// The file's pages are written back before every run, so each starts with none dirty.
void BM_PatternWrite(benchmark::State& state) {
  const std::string path = w().dir.sub("pattern.img");
  const int64_t size = int64_t{1} << 30;
  const std::string of = "of=" + path;
  const std::vector<const char*> dd = {"dd", "if=/dev/zero", of.c_str(), "bs=1M", "count=1024",
                                       "conv=notrunc", "status=none"};
  if (!qv_bench::run_tool(dd)) w().die("dd failed");
  auto settle = [&] {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) w().die("fdatasync " + path);
    ::close(fd);
  };
  double best[2] = {1e9, 1e9};
  session s;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      settle();
      auto t0 = clk::now();
      {
        remote_file r(s, path, OS_PF_RW);
        if (qvsd_cli_pwritex_init(r.f, 0, 1 << 20) != 0) r.die("pwritex_init");
        if (qvsd_cli_pwritex(r.f, 0, size, 0) != size) r.die("pwritex");
      }
      best[0] = std::min(best[0], seconds_since(t0));
      settle();
      t0 = clk::now();
      if (!qv_bench::run_tool(dd)) w().die("dd failed");
      best[1] = std::min(best[1], seconds_since(t0));
    }
    state.SetIterationTime(best[0]);
  }
  std::string out;
  if (!qv_bench::run_tool({"cmp", "-n", "1073741824", path.c_str(), "/dev/zero"}, &out))
    w().die("the pattern write left other bytes: " + out);
  ::unlink(path.c_str());
  g_fig["pattern qvsd s"] = best[0];
  g_fig["pattern dd s"] = best[1];
  state.counters["qvsd_s"] = best[0];
  state.counters["dd_s"] = best[1];
  state.counters["speed_ratio"] = best[1] / best[0];
  state.SetLabel("1 GiB, best of 5, taking turns; target speed_ratio >= 0.9");
}
BENCHMARK(BM_PatternWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
  std::sort(times.begin(), times.end());
  const double med = times[times.size() / 2];
  g_fig["recovery s"] = med;
  state.SetIterationTime(med);
  state.counters["cut_to_return_s"] = med;
  state.counters["without_pause_s"] = med - 1.0;
  state.SetLabel("median of 5 cuts, 1 s pause included");
}
BENCHMARK(BM_RecoveryTime)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_figures() {
  if (g_fig.count("xxh3 qvsd s") != 0)
    std::printf("\nremote XXH3 of %lld MiB: qvsd %.2f s, ssh xxhsum -H2 %.2f s, ratio %.2f\n",
                static_cast<long long>(w().size >> 20), g_fig["xxh3 qvsd s"], g_fig["xxh3 ssh s"],
                g_fig["xxh3 qvsd s"] / g_fig["xxh3 ssh s"]);
  for (const char* k : {"xxh3", "sha256", "crc32c"}) {
    const std::string q = "digest " + std::string(k) + " qvsd s";
    const std::string t = "digest " + std::string(k) + " tool s";
    if (g_fig.count(q) != 0)
      std::printf("%s: qvsd %.3f s, local tool %.3f s, speed ratio %.2f, extra %.0f ms\n", k,
                  g_fig[q], g_fig[t], g_fig[t] / g_fig[q], (g_fig[q] - g_fig[t]) * 1000);
  }
  if (g_fig.count("pool s") != 0)
    std::printf("per-block sha256: pool %.3f s, single-thread %.3f s, speedup %.2f on %d cores\n",
                g_fig["pool s"], g_fig["single s"], g_fig["single s"] / g_fig["pool s"],
                usable_cpus());
  if (g_fig.count("pattern qvsd s") != 0)
    std::printf("pattern write 1 GiB: qvsd %.3f s, dd %.3f s, speed ratio %.2f\n",
                g_fig["pattern qvsd s"], g_fig["pattern dd s"],
                g_fig["pattern dd s"] / g_fig["pattern qvsd s"]);
  if (g_fig.count("recovery s") != 0)
    std::printf("cut to return with recovery: %.3f s (pause 1 s included)\n", g_fig["recovery s"]);
}

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_daemon<world>(argc, argv, qvsd_cli_init, print_figures);
}
