// The client library against the real daemon on loopback, next to outside peers in the same run:
// sequential download of a cached file over one connection (the block-export server read by
// its copy tool with one connection and one request in flight; an SSH file-transfer server and
// client; over TLS, the relay tool's TLS listener and client), sequential upload of the same file
// (the copy tool into the block-export server), random 4 KiB reads with one request in flight
// (a minimal block-export client written here, so the peer pays for no client library at all),
// and connect + login + one stat (the block-export info tool asked for the size only; its
// default also runs a content probe of its own); and how close a user limited to 10 MiB/s comes
// to the limit, next to the same transfers without one. The file is QV_BENCH_FILE_MIB MiB,
// 2048 unless set; QV_BENCH_PACK names the codec of our transfers ("lz4" unless set). A table
// of ratios closes the run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "bench_util.h"
#include "nbd_client.h"
#include "tls_loop.h"
#include "daemon/qvsd_instance.h"
#include "daemon/qvsd_program.h"
#include "libpal/libpal.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/sd_client.h"
#include "libssl/libssl.h"
#include "support/fs_fixture.h"

namespace {

using qv_bench::clk;
using qv_bench::seconds_since;

// ---- the run's shared pieces --------------------------------------------------------------

// The cached file, the TLS key pair and the daemon, made before the first measurement and kept
// for the whole run; the SSH server joins it for its row.
struct world : qv_bench::daemon_world {
  std::string pack;  // the codec of our transfers: QV_BENCH_PACK, the library's default "lz4"

  world() {
    const char* pack_env = std::getenv("QV_BENCH_PACK");
    pack = pack_env != nullptr && *pack_env != '\0' ? pack_env : "lz4";
    make_file("qv_client_bench_", 2048);
    make_tls_pair();
    // The client trusts the daemon's own certificate.
    libssl_set_ca_file(crt.c_str());
    // A user limited to kRateLimit both ways, for the rate-limit row.
    if (!qv_test::write_file(dir.sub("users.ini"),
                             std::string("[limited]\npasswd=") + kLimitedPasswd +
                                 "\nwrite_enable=1\nupload_max_rate=" + std::to_string(kRateLimit) +
                                 "\ndownload_max_rate=" + std::to_string(kRateLimit) + "\n")) {
      die("users.ini");
    }
    // The idle-connection row connects from 32 threads at once, all from 127.0.0.1: the
    // per-address cap on connections waiting for their login (10 by default) would close the
    // ones over it at the accept, as it is meant to.
    start_qvsd(true, "read_timeout=60\nmax_clients=1100\nmax_prelogin_per_ip=64\n"
                     "user_conf=" + dir.sub("users.ini") + "\n");
  }

  std::string url(bool tls) const { return base(tls) + "/?read_timeout=60&pack=" + pack; }
  // The plain port as the limited user (limited) or the main user, packing nothing.
  std::string rate_url(bool limited) const {
    const std::string who = limited ? std::string("limited:") + kLimitedPasswd
                                    : std::string(qv_test::kUser) + ":" + qv_test::kPasswd;
    return "qvp://" + who + "@127.0.0.1:" + std::to_string(qvp) + "/?read_timeout=60&pack=none";
  }
  static constexpr int kRateLimit = 10 << 20;  // bytes per second
  static constexpr const char* kLimitedPasswd = "Pw4limitedBench";
};

world& w() { return qv_bench::the_world<world>(); }

// The figures of the run by name (MiB/s, operations/s or ms), for the closing table.
std::map<std::string, double> g_fig;

qvsd_cli_ctx* connect_ours(bool tls, pl_errp* err) {
  qvsd_cli_ctx* c = qvsd_cli_connect_url(w().url(tls).c_str(), err);
  if (c == nullptr) w().die(std::string("connect failed: ") + err->msg);
  return c;
}

void mib_per_s(benchmark::State& state, const std::string& fig, double secs) {
  const double v = static_cast<double>(w().size) / (1 << 20) / secs;
  g_fig[fig] = v;
  state.counters["MiB_per_s"] = v;
}

// ---- sequential download --------------------------------------------------------------------

constexpr int64_t kChunk = 8 << 20;  // the caller's buffer; the library splits it into blocks

// The cached file through a logged-in connection: open, read to the end in kChunk calls, close.
void read_whole_file(qvsd_cli_ctx* c, std::vector<uint8_t>& buf, const pl_errp& err) {
  qvsd_cli_file* f = qvsd_cli_open(c, w().file.c_str(), OS_PF_RO | OS_PF_SEQUENTIAL);
  if (f == nullptr) w().die(std::string("open failed: ") + err.msg);
  int64_t total = 0;
  for (;;) {
    const int64_t n = qvsd_cli_pread(f, buf.data(), kChunk, total);
    if (n < 0) w().die(std::string("read failed: ") + err.msg);
    total += n;
    if (n < kChunk) break;
  }
  if (total != w().size) w().die("short download");
  (void)qvsd_cli_close(f);
}

// The whole file read through the library: connect, log in, open, read to the end, close, exit.
void BM_DownloadOurs(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  std::vector<uint8_t> buf(kChunk);
  double secs = 0, after_connect = 0;
  for (auto _ : state) {
    const auto t0 = clk::now();
    pl_errp err{};
    qvsd_cli_ctx* c = connect_ours(tls, &err);
    const auto t1 = clk::now();  // connected and logged in
    read_whole_file(c, buf, err);
    state.counters["block_KiB"] = c->block_size / 1024.0;
    (void)qvsd_cli_exit(c);
    secs = seconds_since(t0);
    after_connect = seconds_since(t1);
    state.SetIterationTime(secs);
  }
  state.SetLabel(tls ? "qvps" : "qvp");
  mib_per_s(state, tls ? "download qvps" : "download qvp", secs);
  g_fig[tls ? "download qvps after connect" : "download qvp after connect"] =
      static_cast<double>(w().size) / (1 << 20) / after_connect;
}
BENCHMARK(BM_DownloadOurs)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The block-export server on the file, read-only, on a free loopback port.
std::unique_ptr<qv_test::program> start_nbdkit(const std::string& file, bool ro, int* port) {
  *port = qv_test::free_port();
  std::vector<std::string> args = {"/usr/bin/nbdkit", "-f", "-i",
                                   "127.0.0.1",       "-p", std::to_string(*port)};
  if (ro) args.push_back("-r");
  args.insert(args.end(), {"file", file});
  return w().start_server(args, "nbdkit", *port);
}

// The copy tool with one connection and one request in flight into its null sink.
void BM_DownloadNbdcopy(benchmark::State& state) {
  int port = 0;
  auto srv = start_nbdkit(w().file, true, &port);
  const std::string uri = "nbd://127.0.0.1:" + std::to_string(port);
  double secs = 0;
  for (auto _ : state) {
    secs = w().run_timed({"nbdcopy", "-C1", "-R1", uri.c_str(), "null:"});
    state.SetIterationTime(secs);
  }
  mib_per_s(state, "download nbdcopy", secs);
}
BENCHMARK(BM_DownloadNbdcopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The file-transfer client against the run's SSH server (started for this row).
void BM_DownloadSftp(benchmark::State& state) {
  if (w().sshd == nullptr) w().start_sshd();
  const std::string batch = w().ssh_dir + "/batch";
  if (!qv_test::write_file(batch, "get " + w().file + " /dev/null\n")) w().die("batch");
  double secs = 0;
  for (auto _ : state) {
    secs = w().run_timed(w().sftp_argv(batch));
    state.SetIterationTime(secs);
  }
  mib_per_s(state, "download sftp", secs);
}
BENCHMARK(BM_DownloadSftp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The relay tool's TLS listener (same certificate and key as the daemon) sends the file to each
// connection; its TLS client writes what it gets to /dev/null.
void BM_DownloadSocatTls(benchmark::State& state) {
  const int port = qv_test::free_port();
  const std::string listen = "OPENSSL-LISTEN:" + std::to_string(port) +
                             ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + w().crt +
                             ",key=" + w().key;
  auto srv =
      w().start_server({"/usr/bin/socat", "-u", "OPEN:" + w().file + ",rdonly", listen}, "socat", port);
  const std::string connect = "OPENSSL:127.0.0.1:" + std::to_string(port) + ",verify=0";
  double secs = 0;
  for (auto _ : state) {
    secs = w().run_timed({"socat", "-u", connect.c_str(), "STDOUT"});
    state.SetIterationTime(secs);
  }
  mib_per_s(state, "download socat TLS", secs);
}
BENCHMARK(BM_DownloadSocatTls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- sequential upload ----------------------------------------------------------------------

// The cached file written through the library into a new file: the local reads of the source
// are inside the time, as they are for the copy tool. Seconds.
double upload_ours(const std::string& dst, bool fresh) {
  std::vector<uint8_t> buf(kChunk);
  const int src = ::open(w().file.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) w().die("open source");
  const auto t0 = clk::now();
  pl_errp err{};
  qvsd_cli_ctx* c = connect_ours(false, &err);
  qvsd_cli_file* f =
      qvsd_cli_open(c, dst.c_str(), fresh ? OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC : OS_PF_WO);
  if (f == nullptr) w().die(std::string("open failed: ") + err.msg);
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(src, buf.data(), kChunk);
    if (n < 0) w().die("read source");
    if (n == 0) break;
    if (qvsd_cli_pwrite(f, buf.data(), n, total) != n)
      w().die(std::string("write failed: ") + err.msg);
    total += n;
  }
  (void)qvsd_cli_close(f);
  (void)qvsd_cli_exit(c);
  const double secs = seconds_since(t0);
  ::close(src);
  return secs;
}

// The copy tool from the file into the block-export server's writable export of the same size
// (a new sparse file), one connection, one request in flight. Seconds.
double upload_nbdcopy(const std::string& dst, bool fresh) {
  if (fresh && (!qv_test::write_file(dst, "") || ::truncate(dst.c_str(), w().size) != 0))
    w().die("dst");
  int port = 0;
  auto srv = start_nbdkit(dst, false, &port);
  const std::string uri = "nbd://127.0.0.1:" + std::to_string(port);
  return w().run_timed({"nbdcopy", "-C1", "-R1", w().file.c_str(), uri.c_str()});
}

// Each side writes either a new file (arg 0: every page of the page cache it fills is newly
// taken) or over a cached file of the same size (arg 1: the same pages are overwritten, which
// shows the data path without the cost of taking memory). Taking memory varies several times
// over from one run to the next on a virtual machine whose host takes freed guest memory back
// (1 GiB written by dd: 0.4 to 8 s), so the two sides take turns, each after a sync, and each
// keeps its best of three.
void BM_Upload(benchmark::State& state) {
  const bool fresh = state.range(0) == 0;
  const std::string dst = w().dir.sub("up");
  if (!fresh) {
    if (!qv_bench::run_tool({"cp", w().file.c_str(), dst.c_str()})) w().die("cp");
    if (!qv_bench::run_tool({"cat", dst.c_str()})) w().die("cat");  // into the page cache
  }
  double best_ours = 1e9, best_peer = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      for (int side = 0; side < 2; ++side) {
        ::sync();
        const double secs = side == 0 ? upload_ours(dst, fresh) : upload_nbdcopy(dst, fresh);
        struct stat st {};
        if (::stat(dst.c_str(), &st) != 0 || st.st_size != w().size) w().die("short upload");
        if (fresh) ::unlink(dst.c_str());
        (side == 0 ? best_ours : best_peer) = std::min(side == 0 ? best_ours : best_peer, secs);
      }
    }
    state.SetIterationTime(best_ours);
  }
  ::unlink(dst.c_str());
  const std::string kind = fresh ? "" : " over cached";
  mib_per_s(state, "upload nbdcopy" + kind, best_peer);
  state.counters["peer_MiB_per_s"] = state.counters["MiB_per_s"];
  mib_per_s(state, "upload qvp" + kind, best_ours);
  state.SetLabel(std::string(fresh ? "new file" : "over a cached file") +
                 "; best of 3, taking turns with nbdcopy");
}
BENCHMARK(BM_Upload)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- random 4 KiB reads -----------------------------------------------------------------------

constexpr uint32_t kSmall = 4096;

// Aligned 4 KiB offsets inside the file, the same sequence for both sides.
struct offsets {
  std::mt19937_64 rng{42};
  int64_t next() {
    return static_cast<int64_t>(rng() % static_cast<uint64_t>(w().size / kSmall)) * kSmall;
  }
};

void BM_RandomReadOurs(benchmark::State& state) {
  pl_errp err{};
  qvsd_cli_ctx* c = connect_ours(false, &err);
  qvsd_cli_file* f = qvsd_cli_open(c, w().file.c_str(), OS_PF_RO | OS_PF_RANDOM_RW);
  if (f == nullptr) w().die(std::string("open failed: ") + err.msg);
  offsets off;
  std::vector<uint8_t> buf(kSmall);
  for (auto _ : state) {
    if (qvsd_cli_pread(f, buf.data(), kSmall, off.next()) != kSmall)
      w().die(std::string("read failed: ") + err.msg);
  }
  (void)qvsd_cli_close(f);
  (void)qvsd_cli_exit(c);
  state.counters["ops_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RandomReadOurs)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RandomReadNbdkit(benchmark::State& state) {
  int port = 0;
  auto srv = start_nbdkit(w().file, true, &port);
  {
    qv_bench::nbd_client nbd(port, [](const char* why) { w().die(why); });
    offsets off;
    std::vector<uint8_t> buf(kSmall);
    for (auto _ : state) nbd.pread(buf.data(), kSmall, static_cast<uint64_t>(off.next()));
  }
  state.SetLabel("a minimal client of the protocol written here");
  state.counters["ops_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RandomReadNbdkit)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// CPU time (user + system) of a process so far, in seconds.
double process_cpu(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  const char* p = std::strrchr(buf, ')');
  unsigned long long ut = 0, st = 0;
  if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                  &ut, &st) != 2) {
    return 0;
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A number of /proc/PID/status over every thread of the process (key ends in ':').
uint64_t task_status_sum(pid_t pid, const char* key) {
  uint64_t sum = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((dir + "/" + e->d_name + "/status").c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, key, std::strlen(key)) == 0)
        sum += std::strtoull(line + std::strlen(key), nullptr, 10);
    }
    std::fclose(f);
  }
  closedir(d);
  return sum;
}

long process_rss_kib(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Ours and the peer in turn over several rounds of the same number of reads, each side timed
// the same way (in-process client, wall clock) and its server's CPU read from /proc: the median
// of the per-round ratios, so that a load spike of a shared machine hits one round, not a side.
void BM_RandomReadRounds(benchmark::State& state) {
  constexpr int kRounds = 7;
  constexpr int kReads = 4000;
  pl_errp err{};
  qvsd_cli_ctx* c = connect_ours(false, &err);
  qvsd_cli_file* f = qvsd_cli_open(c, w().file.c_str(), OS_PF_RO | OS_PF_RANDOM_RW);
  if (f == nullptr) w().die(std::string("open failed: ") + err.msg);
  int port = 0;
  auto srv = start_nbdkit(w().file, true, &port);
  qv_bench::nbd_client nbd(port, [](const char* why) { w().die(why); });
  std::vector<uint8_t> buf(kSmall);
  std::vector<double> rate_ratio, cpu_ratio, ours_rate, peer_rate;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; round++) {
      offsets a, b;
      const double c0 = process_cpu(w().qvsd->pid());
      auto t0 = clk::now();
      for (int i = 0; i < kReads; i++) {
        if (qvsd_cli_pread(f, buf.data(), kSmall, a.next()) != kSmall)
          w().die(std::string("read failed: ") + err.msg);
      }
      const double ours_s = seconds_since(t0);
      const double ours_cpu = process_cpu(w().qvsd->pid()) - c0;
      const double p0 = process_cpu(srv->pid());
      t0 = clk::now();
      for (int i = 0; i < kReads; i++) nbd.pread(buf.data(), kSmall, static_cast<uint64_t>(b.next()));
      const double peer_s = seconds_since(t0);
      const double peer_cpu = process_cpu(srv->pid()) - p0;
      ours_rate.push_back(kReads / ours_s);
      peer_rate.push_back(kReads / peer_s);
      rate_ratio.push_back(peer_s / ours_s);
      if (peer_cpu > 0) cpu_ratio.push_back(ours_cpu / peer_cpu);
    }
  }
  (void)qvsd_cli_close(f);
  (void)qvsd_cli_exit(c);
  g_fig["random reads ours"] = median(ours_rate);
  g_fig["random reads nbdkit"] = median(peer_rate);
  g_fig["random reads ratio"] = median(rate_ratio);
  g_fig["random reads cpu ratio"] = median(cpu_ratio);
  state.counters["ours_per_s"] = median(ours_rate);
  state.counters["nbdkit_per_s"] = median(peer_rate);
  state.counters["ratio_median"] = median(rate_ratio);
  state.counters["server_cpu_ratio"] = median(cpu_ratio);
  state.SetLabel(std::to_string(kRounds) + " rounds of " + std::to_string(kReads) +
                 " reads a side; CPU ratio: daemon / nbdkit per read (clock ticks)");
}
BENCHMARK(BM_RandomReadRounds)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- interleaved rounds: downloads against their peers, upload over a cached file -----------

constexpr int kRounds = 5;

// The whole file through the library after the connect: open, read to the end, close. Seconds.
double download_after_connect(bool tls) {
  static std::vector<uint8_t> buf(kChunk);
  pl_errp err{};
  qvsd_cli_ctx* c = connect_ours(tls, &err);
  const auto t0 = clk::now();
  read_whole_file(c, buf, err);
  const double secs = seconds_since(t0);
  (void)qvsd_cli_exit(c);
  return secs;
}

// Ours and the peer in turn, kRounds rounds; per round the peer's time over ours (higher: ours
// faster). The medians go to the figures "<fig> ratio", "<fig> ours" and "<fig> peer" (MiB/s).
template <typename Ours, typename Peer>
void rounds(benchmark::State& state, const std::string& fig, Ours ours, Peer peer) {
  std::vector<double> ratio, ours_rate, peer_rate;
  const double mib = static_cast<double>(w().size) / (1 << 20);
  for (auto _ : state) {
    for (int round = 0; round < kRounds; round++) {
      const double a = ours();
      const double b = peer();
      ratio.push_back(b / a);
      ours_rate.push_back(mib / a);
      peer_rate.push_back(mib / b);
    }
  }
  g_fig[fig + " ratio"] = median(ratio);
  g_fig[fig + " ours"] = median(ours_rate);
  g_fig[fig + " peer"] = median(peer_rate);
  state.counters["ours_MiB_per_s"] = median(ours_rate);
  state.counters["peer_MiB_per_s"] = median(peer_rate);
  state.counters["ratio_median"] = median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
}

// Download after the connect against the copy tool with one connection, one request in flight
// and our block size (2 MiB) as its request size (its own connect is inside its time).
void BM_DownloadRoundsNbdcopy(benchmark::State& state) {
  int port = 0;
  auto srv = start_nbdkit(w().file, true, &port);
  const std::string uri = "nbd://127.0.0.1:" + std::to_string(port);
  rounds(state, "rounds download nbdcopy", [] { return download_after_connect(false); },
         [&] {
           return w().run_timed({"nbdcopy", "-C1", "-R1", "--request-size=2097152", uri.c_str(),
                              "null:"});
         });
  state.SetLabel(std::to_string(kRounds) + " rounds; nbdcopy -C1 -R1 --request-size=2M");
}
BENCHMARK(BM_DownloadRoundsNbdcopy)->Iterations(1)->Unit(benchmark::kMillisecond);

// The qvps download after the connect against the TLS layer's own ceiling: the same number of
// bytes through a plain mbed TLS loop over loopback (bench/tls_loop.h), 2 MiB pieces.
// The daemon's CPU and this thread's (the client's) over our side's time tell which end sets
// our rate: one near 1.0 is busy all the time.
double thread_cpu() {
  timespec ts{};
  (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_DownloadRoundsTlsCeiling(benchmark::State& state) {
  std::string suite;
  double wall = 0, daemon_cpu = 0, client_cpu = 0;
  rounds(state, "rounds qvps tls loop",
         [&] {
           const double d0 = process_cpu(w().qvsd->pid()), c0 = thread_cpu();
           const double secs = download_after_connect(true);
           wall += secs;
           daemon_cpu += process_cpu(w().qvsd->pid()) - d0;
           client_cpu += thread_cpu() - c0;
           return secs;
         },
         [&] {
           const qv_bench::tls_loop_result r = qv_bench::tls_loop(
               w().crt, w().key, static_cast<uint64_t>(w().size), size_t{2} << 20);
           if (r.secs <= 0) w().die("the mbed TLS loop failed");
           suite = r.suite;
           return r.secs;
         });
  state.counters["daemon_cpu_share"] = daemon_cpu / wall;
  state.counters["client_cpu_share"] = client_cpu / wall;
  state.SetLabel(std::to_string(kRounds) + " rounds; loop suite " + suite);
}
BENCHMARK(BM_DownloadRoundsTlsCeiling)->Iterations(1)->Unit(benchmark::kMillisecond);

// Upload over a cached file of the same size against the copy tool into the block-export
// server's export of that file, each after a sync.
void BM_UploadRoundsCached(benchmark::State& state) {
  const std::string dst = w().dir.sub("up_rounds");
  if (!qv_bench::run_tool({"cp", w().file.c_str(), dst.c_str()})) w().die("cp");
  if (!qv_bench::run_tool({"cat", dst.c_str()})) w().die("cat");
  rounds(state, "rounds upload cached",
         [&] {
           ::sync();
           return upload_ours(dst, false);
         },
         [&] {
           ::sync();
           return upload_nbdcopy(dst, false);
         });
  ::unlink(dst.c_str());
  state.SetLabel(std::to_string(kRounds) + " rounds over a cached file");
}
BENCHMARK(BM_UploadRoundsCached)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- many connections at rest ----------------------------------------------------------------

// QV_BENCH_IDLE_CONNS logged-in connections (1000 unless set), each after one 2 MiB read: the
// daemon's CPU and context switches while they rest, and its resident memory once they have
// been quiet for a few seconds.
void BM_IdleConnections(benchmark::State& state) {
  const char* n_env = std::getenv("QV_BENCH_IDLE_CONNS");
  const int n = n_env != nullptr && *n_env != '\0' ? std::atoi(n_env) : 1000;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
  const pid_t pid = w().qvsd->pid();
  const long rss0 = process_rss_kib(pid);
  std::vector<qvsd_cli_ctx*> conns(static_cast<size_t>(n), nullptr);
  std::atomic<int> next{0}, failed{0};
  auto worker = [&]() {
    std::vector<uint8_t> big(2 << 20);
    for (int i = next++; i < n; i = next++) {
      pl_errp err{};
      qvsd_cli_ctx* c = qvsd_cli_connect_url(w().url(false).c_str(), &err);
      if (c == nullptr) {
        failed++;
        continue;
      }
      c->block_size = 2 << 20;
      qvsd_cli_file* f = qvsd_cli_open(c, w().file.c_str(), OS_PF_RO);
      if (f == nullptr || qvsd_cli_pread(f, big.data(), 2 << 20, 0) != (2 << 20)) failed++;
      if (f != nullptr) (void)qvsd_cli_close(f);
      conns[static_cast<size_t>(i)] = c;
    }
  };
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 32; t++) ts.emplace_back(worker);
    for (auto& t : ts) t.join();
  }
  const long rss_busy = process_rss_kib(pid);
  sleep(3);  // every connection quiet for more than a second
  const double cpu0 = process_cpu(pid);
  const uint64_t sw0 = task_status_sum(pid, "voluntary_ctxt_switches:") +
                       task_status_sum(pid, "nonvoluntary_ctxt_switches:");
  sleep(5);
  const double cpu_pct = (process_cpu(pid) - cpu0) / 5 * 100;
  const uint64_t sw = task_status_sum(pid, "voluntary_ctxt_switches:") +
                      task_status_sum(pid, "nonvoluntary_ctxt_switches:") - sw0;
  const long rss = process_rss_kib(pid);
  const uint64_t threads = task_status_sum(pid, "Threads:") / std::max<uint64_t>(1, 1);
  for (qvsd_cli_ctx* c : conns) {
    if (c != nullptr) (void)qvsd_cli_exit(c);
  }
  g_fig["idle cpu pct"] = cpu_pct;
  g_fig["idle rss MB"] = static_cast<double>(rss) / 1024;
  state.counters["connections"] = n - failed.load();
  state.counters["failed"] = failed.load();
  state.counters["idle_cpu_pct"] = cpu_pct;
  state.counters["switches_per_s"] = static_cast<double>(sw) / 5;
  state.counters["rss_MiB_start"] = static_cast<double>(rss0) / 1024;
  state.counters["rss_MiB_busy"] = static_cast<double>(rss_busy) / 1024;
  state.counters["rss_MiB_quiet"] = static_cast<double>(rss) / 1024;
  (void)threads;
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- connect, log in, one stat ----------------------------------------------------------------

// The server has no stat of a path yet: the stat is that of an opened file.
void BM_ConnectStatOurs(benchmark::State& state) {
  for (auto _ : state) {
    pl_errp err{};
    qvsd_cli_ctx* c = connect_ours(false, &err);
    qvsd_cli_file* f = qvsd_cli_open(c, w().file.c_str(), OS_PF_RO);
    os_stat_info st{};
    if (f == nullptr || qvsd_cli_fstat(f, &st) != 0 || static_cast<int64_t>(st.size) != w().size)
      w().die(std::string("open or fstat failed: ") + err.msg);
    (void)qvsd_cli_close(f);
    (void)qvsd_cli_exit(c);
  }
  state.SetLabel("open + fstat; the connect's block-size probes pause 2 x 100 ms");
}
BENCHMARK(BM_ConnectStatOurs)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ConnectNbdinfo(benchmark::State& state) {
  int port = 0;
  auto srv = start_nbdkit(w().file, true, &port);
  const std::string uri = "nbd://127.0.0.1:" + std::to_string(port);
  for (auto _ : state) (void)w().run_timed({"nbdinfo", "--size", uri.c_str()});
  state.SetLabel("--size: connect, handshake, one size query");
}
BENCHMARK(BM_ConnectNbdinfo)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the rate limit --------------------------------------------------------------------------

// Seconds for kRateChunks writes of 1 MiB, or reads of them back, over one connection; the
// connect and the open come first and are not counted.
constexpr int kRateChunks = 20;
double rate_pass(bool limited, bool reading) {
  pl_errp err{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(w().rate_url(limited).c_str(), &err);
  if (c == nullptr) w().die(std::string("connect failed: ") + err.msg);
  const std::string path = w().dir.sub(limited ? "rated" : "unrated");
  qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RW | OS_PF_CREAT);
  if (f == nullptr) w().die(std::string("open failed: ") + err.msg);
  std::vector<uint8_t> chunk(1 << 20);
  std::mt19937 rng(7);
  for (uint8_t& b : chunk) b = static_cast<uint8_t>(rng());
  const auto t0 = clk::now();
  for (int i = 0; i < kRateChunks; i++) {
    const int64_t at = static_cast<int64_t>(i) << 20;
    const int64_t n = reading ? qvsd_cli_pread(f, chunk.data(), 1 << 20, at)
                              : qvsd_cli_pwrite(f, chunk.data(), 1 << 20, at);
    if (n != 1 << 20) w().die(std::string("transfer failed: ") + err.msg);
  }
  const double secs = seconds_since(t0);
  (void)qvsd_cli_close(f);
  (void)qvsd_cli_exit(c);
  return secs;
}

// The limited transfers (written first, then read back) against the time the limit allows:
// 20 MiB at 10 MiB/s, less the first 50 ms of credit that moves without a wait. What the link
// itself costs (the same transfers by the main user, just before) is taken off; the limiter
// should add at most a tenth to the limit's own time.
void BM_RateLimit(benchmark::State& state) {
  const bool reading = state.range(0) == 1;
  const double allowed_s =
      (kRateChunks * static_cast<double>(1 << 20) - world::kRateLimit * 0.05) / world::kRateLimit;
  for (auto _ : state) {
    const double link_s = rate_pass(false, reading);
    const double took_s = rate_pass(true, reading);
    state.SetIterationTime(took_s);
    const std::string fig = reading ? "rate limit read" : "rate limit write";
    g_fig[fig + " limiter ms"] = (took_s - link_s) * 1000;
    g_fig[fig + " allowed ms"] = allowed_s * 1000;
    state.counters["link_ms"] = link_s * 1000;
    state.counters["allowed_ms"] = allowed_s * 1000;
  }
  state.SetLabel(reading ? "20 x 1 MiB reads at 10 MiB/s" : "20 x 1 MiB writes at 10 MiB/s");
}
BENCHMARK(BM_RateLimit)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Keeps the mean time of every benchmark run (ms) and its counters for the closing table.
class keeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      ms[name] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond   ? 1.0
                                            : r.time_unit == benchmark::kMicrosecond ? 1e-3
                                                                                     : 1e-6);
      auto it = r.counters.find("ops_per_s");
      if (it != r.counters.end()) ops[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms, ops;
};
keeper g_keeper;

void print_ratios(const keeper& k) {
  struct row {
    const char* what;
    double ours, peer;
    bool higher_better;
    double target;
  };
  auto fig = [](const char* n) {
    const auto it = g_fig.find(n);
    return it != g_fig.end() ? it->second : 0.0;
  };
  // By the benchmark's own name: the run's options follow it after a "/".
  auto get = [](const std::map<std::string, double>& m, const std::string& n) {
    for (const auto& [name, v] : m) {
      if (name.rfind(n + "/", 0) == 0) return v;
    }
    return 0.0;
  };
  const row rows[] = {
      {"download MiB/s, qvp vs nbdcopy -C1 -R1", fig("download qvp"), fig("download nbdcopy"), true,
       1.0},
      {"  the same, connect and login excluded", fig("download qvp after connect"),
       fig("download nbdcopy"), true, 1.0},
      {"download MiB/s, qvp vs sftp", fig("download qvp"), fig("download sftp"), true, 4.0},
      {"download MiB/s, qvps vs socat TLS", fig("download qvps"), fig("download socat TLS"), true,
       0.5},
      {"  the same, connect and login excluded", fig("download qvps after connect"),
       fig("download socat TLS"), true, 0.5},
      {"upload MiB/s, qvp vs nbdcopy -C1 -R1", fig("upload qvp"), fig("upload nbdcopy"), true, 0.9},
      {"  the same, over a cached file", fig("upload qvp over cached"),
       fig("upload nbdcopy over cached"), true, 0.9},
      {"random 4 KiB reads/s, qvp vs nbdkit", get(k.ops, "BM_RandomReadOurs"),
       get(k.ops, "BM_RandomReadNbdkit"), true, 0.8},
      {"  interleaved rounds, median of ratios", g_fig.count("random reads ratio") != 0
                                                     ? fig("random reads ratio")
                                                     : 0.0,
       1.0, true, 1.5},
      {"  daemon CPU per read / nbdkit's (median)", fig("random reads cpu ratio"), 1.0, false,
       1.0},
      {"interleaved: download after connect vs nbdcopy 2M", fig("rounds download nbdcopy ours"),
       fig("rounds download nbdcopy peer"), true, 1.1},
      {"  median of per-round ratios", fig("rounds download nbdcopy ratio"),
       g_fig.count("rounds download nbdcopy ratio") != 0 ? 1.0 : 0.0, true, 1.1},
      {"interleaved: qvps after connect vs mbed TLS loop", fig("rounds qvps tls loop ours"),
       fig("rounds qvps tls loop peer"), true, 0.8},
      {"  median of per-round ratios", fig("rounds qvps tls loop ratio"),
       g_fig.count("rounds qvps tls loop ratio") != 0 ? 1.0 : 0.0, true, 0.8},
      {"interleaved: upload over cached vs nbdcopy", fig("rounds upload cached ours"),
       fig("rounds upload cached peer"), true, 0.9},
      {"  median of per-round ratios", fig("rounds upload cached ratio"),
       g_fig.count("rounds upload cached ratio") != 0 ? 1.0 : 0.0, true, 0.9},
      {"connect+login+fstat ms, qvp vs nbdinfo", get(k.ms, "BM_ConnectStatOurs"),
       get(k.ms, "BM_ConnectNbdinfo"), false, 2.0},
      {"rate-limited write ms (less link) vs limit", fig("rate limit write limiter ms"),
       fig("rate limit write allowed ms"), false, 1.1},
      {"rate-limited read ms (less link) vs limit", fig("rate limit read limiter ms"),
       fig("rate limit read allowed ms"), false, 1.1},
  };
  std::printf("\n%-44s %12s %12s %8s %8s\n", "figure", "ours", "peer", "ratio", "target");
  for (const row& r : rows) {
    if (r.ours <= 0 || r.peer <= 0) continue;
    const double ratio = r.ours / r.peer;
    const bool met = r.higher_better ? ratio >= r.target : ratio <= r.target;
    std::printf("%-44s %12.1f %12.1f %7.2fx %s%.1fx %s\n", r.what, r.ours, r.peer, ratio,
                r.higher_better ? ">=" : "<=", r.target, met ? "met" : "MISSED");
  }
  if (g_fig.count("idle cpu pct") != 0) {
    std::printf("%-44s %11.2f%% %12s %8s %8s\n", "idle connections: daemon CPU", fig("idle cpu pct"),
                "", "", "<1%");
    std::printf("%-44s %10.0fMB %12s %8s %8s\n", "  resident memory after they rest", fig("idle rss MB"),
                "", "", "<300MB");
  }
}

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_daemon<world>(argc, argv, qvsd_cli_init, [] { print_ratios(g_keeper); },
                                           &g_keeper);
}
