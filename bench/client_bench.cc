// The client library against the real daemon on loopback, next to outside peers in the same run,
// every row measuring both sides the same way and taking turns over rounds (bench_rounds.h):
// - in this process, after each side's connect, one request in flight of 2 MiB: the download of
//   a cached file against the block-export server (nbdkit) read through its own client library
//   and against a plain loopback TCP stream of the same bytes; over TLS against a plain mbed TLS
//   loop; each plain stream also in turns, a piece asked for at a time (one request's bound); the
//   upload over a cached file against the same client library writing to the server;
//   random 4 KiB reads (with the daemon's CPU per read against nbdkit's); connect, login and one
//   stat against the library's connect and size query;
// - as whole processes (this program run as our side, bench_self.h): the download against the
//   block-export copy tool, the SSH file-transfer client and, over TLS, the relay tool's client;
// - the daemon's resident memory with 1,000 logged-in connections at rest;
// - how close a user limited to 10 MiB/s comes to the limit, the link's own cost taken off.
// The file is QV_BENCH_FILE_MIB MiB, 2048 unless set; QV_BENCH_PACK names the codec of our
// transfers ("lz4" unless set).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.h"
#include "bench_util.h"
#include "nbd_client.h"
#include "tls_loop.h"
#include "daemon/qvsd_program.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/sd_client.h"
#include "libssl/libssl.h"
#include "support/fs_fixture.h"

namespace {

using qv_bench::clk;
using qv_bench::seconds_since;
using qv_bench::side;

constexpr int64_t kPiece = 2 << 20;  // one request of every sequential row, both sides
constexpr uint32_t kSmall = 4096;

// The cached file, the TLS key pair, the daemon and the block-export server on the same file,
// made before the first measurement and kept for the whole run; the SSH server joins it for its
// row.
struct world : qv_bench::daemon_world {
  std::string pack;  // the codec of our transfers: QV_BENCH_PACK, the library's default "lz4"
  int nbd_port = 0;
  std::unique_ptr<qv_test::program> nbdkit;

  world() {
    const char* pack_env = std::getenv("QV_BENCH_PACK");
    pack = pack_env != nullptr && *pack_env != '\0' ? pack_env : "lz4";
    make_file("qv_client_bench_", 2048);
    make_tls_pair();
    // The client trusts the daemon's own certificate.
    libssl_set_ca_file(crt.c_str());
    // The idle-connection row connects from 32 threads at once, all from 127.0.0.1: the
    // per-address cap on connections waiting for their login (10 by default) would close the
    // ones over it at the accept, as it is meant to.
    // A user limited to kRateLimit both ways, for the rate-limit row.
    if (!qv_test::write_file(dir.sub("users.ini"),
                             std::string("[limited]\npasswd=") + kLimitedPasswd +
                                 "\nwrite_enable=1\nupload_max_rate=" + std::to_string(kRateLimit) +
                                 "\ndownload_max_rate=" + std::to_string(kRateLimit) + "\n")) {
      die("users.ini");
    }
    start_qvsd(true, "read_timeout=60\nmax_clients=1100\nmax_prelogin_per_ip=64\n"
                     "user_conf=" + dir.sub("users.ini") + "\n");
    nbdkit = start_nbdkit(file, true, &nbd_port);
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
  std::string nbd_uri() const { return "nbd://127.0.0.1:" + std::to_string(nbd_port); }

  // The block-export server on a file, read-only or writable, on a free loopback port.
  std::unique_ptr<qv_test::program> start_nbdkit(const std::string& path, bool ro, int* port) {
    *port = qv_test::free_port();
    std::vector<std::string> args = {"/usr/bin/nbdkit", "-f", "-i", "127.0.0.1", "-p",
                                     std::to_string(*port)};
    if (ro) args.push_back("-r");
    args.insert(args.end(), {"file", path});
    return start_server(args, "nbdkit" + std::to_string(*port), *port);
  }
};

world& w() { return qv_bench::the_world<world>(); }

[[noreturn]] void fail(const char* why) { w().die(why); }

qvsd_cli_ctx* connect_ours(bool tls, pl_errp* err) {
  qvsd_cli_ctx* c = qvsd_cli_connect_url(w().url(tls).c_str(), err);
  if (c == nullptr) w().die(std::string("connect failed: ") + err->msg);
  return c;
}

// CPU time (user + system) of a process so far, in seconds.
double process_cpu(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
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

double thread_cpu() {
  timespec ts{};
  (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- the whole file, one 2 MiB request in flight ----------------------------------------------

// Reads the file named path to its end through a logged-in connection in kPiece requests: open,
// read, close. The bytes read, or -1.
int64_t read_whole_file(qvsd_cli_ctx* c, const std::string& path, std::vector<uint8_t>& buf) {
  qvsd_cli_file* f = qvsd_cli_open(c, path.c_str(), OS_PF_RO | OS_PF_SEQUENTIAL);
  if (f == nullptr) return -1;
  int64_t total = 0;
  for (;;) {
    const int64_t n = qvsd_cli_pread(f, buf.data(), kPiece, total);
    if (n < 0) {
      total = -1;
      break;
    }
    total += n;
    if (n < kPiece) break;
  }
  (void)qvsd_cli_close(f);
  return total;
}

// Our side of the in-process download: the whole file after the connect. Seconds.
double download_ours(bool tls) {
  static std::vector<uint8_t> buf(kPiece);
  pl_errp err{};
  qvsd_cli_ctx* c = connect_ours(tls, &err);
  c->block_size = kPiece;
  const auto t0 = clk::now();
  if (read_whole_file(c, w().file, buf) != w().size) w().die(std::string("download: ") + err.msg);
  const double secs = seconds_since(t0);
  (void)qvsd_cli_exit(c);
  return secs;
}

// The same through the block-export library after its connect. Seconds.
double download_nbd() {
  static std::vector<uint8_t> buf(kPiece);
  qv_bench::nbd_client nbd(w().nbd_port, fail);
  const auto t0 = clk::now();
  for (int64_t off = 0; off < w().size; off += kPiece)
    nbd.pread(buf.data(), static_cast<size_t>(std::min(kPiece, w().size - off)),
              static_cast<uint64_t>(off));
  return seconds_since(t0);
}

// Our side as a process of its own: "get URL CA PATH": connect, log in, read the file to its
// end in kPiece requests, exit.
int side_get(const std::vector<std::string>& a) {
  if (a.size() != 3) return 1;
  if (!a[1].empty()) libssl_set_ca_file(a[1].c_str());
  pl_errp err{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(a[0].c_str(), &err);
  if (c == nullptr) return 1;
  c->block_size = kPiece;
  std::vector<uint8_t> buf(kPiece);
  const int64_t n = read_whole_file(c, a[2], buf);
  (void)qvsd_cli_exit(c);
  return n == static_cast<int64_t>(qv_bench::file_size(a[2])) ? 0 : 1;
}
const qv_bench::self_side reg_get{"get", side_get};

double get_process(bool tls) {
  return w().run_timed(qv_bench::self_argv("get", {w().url(tls), tls ? w().crt : "", w().file}));
}

// Our download side, with the daemon's CPU and this thread's (the client's) over its rounds'
// time: one near 1.0 is busy all the time, so that end sets our rate.
struct cpu_shares {
  double wall = 0, daemon = 0, client = 0;
  std::vector<double> both;  // per round: the daemon's CPU and the client's, seconds
  side download_side(const char* name, bool tls) {
    return side{name, [this, tls] {
                  const pid_t qvsd = w().qvsd->pid();
                  const double d0 = process_cpu(qvsd), c0 = thread_cpu();
                  const double secs = download_ours(tls);
                  const double d = process_cpu(qvsd) - d0, c = thread_cpu() - c0;
                  wall += secs;
                  daemon += d;
                  client += c;
                  both.push_back(d + c);
                  return secs;
                }};
  }
  void report(benchmark::State& state) const {
    state.counters["daemon_cpu_share"] = daemon / wall;
    state.counters["client_cpu_share"] = client / wall;
  }
};

// The CPU both ends of a transfer spent, ours over the peer's, round by round: on a loaded
// machine the wall-clock ratio mostly shows when each end got a processor, this one the work.
void cpu_figure(benchmark::State& state, const char* what, const std::vector<double>& ours,
                const std::vector<double>& peer) {
  qv_bench::ratio_figure f;
  f.what = what;
  f.as_time = true;
  f.load_lo = f.load_hi = qv_bench::load_now();
  for (size_t r = 0; r < ours.size() && r < peer.size(); ++r) {
    if (peer[r] > 0) f.per_round.push_back(ours[r] / peer[r]);
  }
  qv_bench::add_figure(state, f, "cpu_");
}

// In this process after the connect: ours, nbdkit through libnbd, a plain TCP stream of the
// same bytes; with the CPU both ends spent, ours against nbdkit's and libnbd's.
void BM_Download(benchmark::State& state) {
  cpu_shares cpu;
  side ours = cpu.download_side("qvp", false);
  std::vector<double> nbd_cpu;
  side nbd{"libnbd",
           [&] {
             const pid_t nbdkit = w().nbdkit->pid();
             const double p0 = process_cpu(nbdkit), c0 = thread_cpu();
             const double secs = download_nbd();
             nbd_cpu.push_back(process_cpu(nbdkit) - p0 + thread_cpu() - c0);
             return secs;
           },
           1.1};
  side tcp{"tcp",
           [] {
             const double s = qv_bench::tcp_file_stream(w().file, static_cast<uint64_t>(w().size),
                                                        kPiece);
             if (s <= 0) w().die("the plain TCP stream failed");
             return s;
           },
           0.85};
  // The same stream in turns, one piece asked for at a time: the bound of one request in flight,
  // where the sender's read of a piece and the receiver's copy of the last never overlap.
  side tcp_turns{"tcp_turns", [] {
                   const double s = qv_bench::tcp_file_stream(
                       w().file, static_cast<uint64_t>(w().size), kPiece, true);
                   if (s <= 0) w().die("the plain TCP stream in turns failed");
                   return s;
                 }};
  qv_bench::compare(state,
                    {.what = "download after connect, 2 MiB requests, vs",
                     .rounds = 9,
                     .amount = static_cast<double>(w().size) / (1 << 20),
                     .unit = "MiB/s"},
                    {ours, nbd, tcp, tcp_turns});
  cpu.report(state);
  cpu_figure(state, "  CPU of both ends per byte, ours over nbdkit + libnbd", cpu.both, nbd_cpu);
}
BENCHMARK(BM_Download)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Whole processes: our side against the copy tool with one connection, one request in flight
// and our request size, and against the SSH file-transfer client.
void BM_DownloadProcess(benchmark::State& state) {
  if (w().sshd == nullptr) w().start_sshd();
  const std::string batch = w().ssh_dir + "/batch";
  if (!qv_test::write_file(batch, "get " + w().file + " /dev/null\n")) w().die("batch");
  const std::string uri = w().nbd_uri();
  qv_bench::compare(
      state,
      {.what = "download as a whole process vs",
       .rounds = 5,
       .amount = static_cast<double>(w().size) / (1 << 20),
       .unit = "MiB/s"},
      {side{"qvp", [] { return get_process(false); }},
       side{"nbdcopy",
            [&] {
              return w().run_timed({"nbdcopy", "-C1", "-R1", "--request-size=2097152", uri,
                                    "null:"});
            }},
       side{"sftp", [&] { return w().run_timed(w().sftp_argv(batch)); }}});
}
BENCHMARK(BM_DownloadProcess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Over TLS. In this process after the connect against the TLS layer's own ceiling, a plain
// mbed TLS loop moving the same number of bytes in 2 MiB pieces (bench/tls_loop.h); then as
// whole processes against the relay tool's TLS listener and client (same certificate and key
// as the daemon).
void BM_DownloadTls(benchmark::State& state) {
  std::string suite;
  cpu_shares cpu;
  // The loop streams, and in turns asks for each piece as one request in flight does: the
  // second is the bound of our request and reply, the first the target's measure.
  const auto loop = [&](bool turns) {
    const qv_bench::tls_loop_result r = qv_bench::tls_loop(
        w().crt, w().key, static_cast<uint64_t>(w().size), size_t{kPiece}, turns);
    if (r.secs <= 0) w().die("the mbed TLS loop failed");
    suite = r.suite;
    return r.secs;
  };
  qv_bench::compare(state,
                    {.what = "qvps download after connect vs plain mbed TLS",
                     .rounds = 5,
                     .amount = static_cast<double>(w().size) / (1 << 20),
                     .unit = "MiB/s"},
                    {cpu.download_side("qvps", true), side{"loop", [&] { return loop(false); }, 0.8},
                     side{"loop_turns", [&] { return loop(true); }}});
  cpu.report(state);
  qv_bench::append_label(state, "loop suite " + suite);
}
BENCHMARK(BM_DownloadTls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DownloadTlsProcess(benchmark::State& state) {
  const int port = qv_test::free_port();
  const std::string listen = "OPENSSL-LISTEN:" + std::to_string(port) +
                             ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + w().crt +
                             ",key=" + w().key;
  auto srv = w().start_server({"/usr/bin/socat", "-u", "OPEN:" + w().file + ",rdonly", listen},
                              "socat", port);
  const std::string connect = "OPENSSL:127.0.0.1:" + std::to_string(port) + ",verify=0";
  qv_bench::compare(state,
                    {.what = "qvps download as a whole process vs socat TLS",
                     .rounds = 5,
                     .amount = static_cast<double>(w().size) / (1 << 20),
                     .unit = "MiB/s"},
                    side{"qvps", [] { return get_process(true); }},
                    side{"socat", [&] {
                           return w().run_timed({"socat", "-u", connect, "STDOUT"});
                         }});
}
BENCHMARK(BM_DownloadTlsProcess)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- upload -----------------------------------------------------------------------------------

// The cached file written through the library into the file dst after the connect, in kPiece
// requests: the local reads of the source are inside the time, as they are for the peer.
// Seconds.
double upload_ours(const std::string& dst, bool fresh) {
  static std::vector<uint8_t> buf(kPiece);
  const int src = ::open(w().file.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) w().die("open source");
  pl_errp err{};
  qvsd_cli_ctx* c = connect_ours(false, &err);
  c->block_size = kPiece;
  const auto t0 = clk::now();
  qvsd_cli_file* f =
      qvsd_cli_open(c, dst.c_str(), fresh ? OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC : OS_PF_WO);
  if (f == nullptr) w().die(std::string("open failed: ") + err.msg);
  for (int64_t total = 0;;) {
    const ssize_t n = ::read(src, buf.data(), kPiece);
    if (n < 0) w().die("read source");
    if (n == 0) break;
    if (qvsd_cli_pwrite(f, buf.data(), n, total) != n)
      w().die(std::string("write failed: ") + err.msg);
    total += n;
  }
  (void)qvsd_cli_close(f);
  const double secs = seconds_since(t0);
  (void)qvsd_cli_exit(c);
  ::close(src);
  return secs;
}

// The same through the block-export library into the server's writable export of dst (of the
// file's size). Seconds.
double upload_nbd(const std::string& dst, bool fresh) {
  static std::vector<uint8_t> buf(kPiece);
  if (fresh && (!qv_test::write_file(dst, "") || ::truncate(dst.c_str(), w().size) != 0))
    w().die("dst");
  int port = 0;
  auto srv = w().start_nbdkit(dst, false, &port);
  const int src = ::open(w().file.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) w().die("open source");
  double secs = 0;
  {
    qv_bench::nbd_client nbd(port, fail);
    const auto t0 = clk::now();
    for (int64_t total = 0;;) {
      const ssize_t n = ::read(src, buf.data(), kPiece);
      if (n < 0) w().die("read source");
      if (n == 0) break;
      nbd.pwrite(buf.data(), static_cast<size_t>(n), static_cast<uint64_t>(total));
      total += n;
    }
    secs = seconds_since(t0);
  }
  ::close(src);
  return secs;
}

// Each side writes either a new file (arg 0: every page of the page cache it fills is newly
// taken) or over a cached file of the same size (arg 1: the same pages are overwritten, which
// shows the data path without the cost of taking memory). Each round starts after a sync.
void BM_Upload(benchmark::State& state) {
  const bool fresh = state.range(0) == 0;
  const std::string ours_dst = w().dir.sub("up_ours"), peer_dst = w().dir.sub("up_nbd");
  if (!fresh) {
    for (const std::string& d : {ours_dst, peer_dst}) {
      if (!qv_bench::run_tool({"cp", w().file.c_str(), d.c_str()})) w().die("cp");
      qv_bench::warm(d);
    }
  }
  const auto check = [&](const std::string& dst) {
    if (qv_bench::file_size(dst) != static_cast<uint64_t>(w().size)) w().die("short upload");
    if (fresh) ::unlink(dst.c_str());
  };
  qv_bench::compare(state,
                    {.what = fresh ? "upload after connect into a new file vs libnbd"
                                   : "upload after connect over a cached file vs libnbd",
                     .target = 0.9,
                     .rounds = 5,
                     .amount = static_cast<double>(w().size) / (1 << 20),
                     .unit = "MiB/s"},
                    side{"qvp",
                         [&] {
                           ::sync();
                           const double s = upload_ours(ours_dst, fresh);
                           check(ours_dst);
                           return s;
                         }},
                    side{"libnbd", [&] {
                           ::sync();
                           const double s = upload_nbd(peer_dst, fresh);
                           check(peer_dst);
                           return s;
                         }});
  ::unlink(ours_dst.c_str());
  ::unlink(peer_dst.c_str());
}
BENCHMARK(BM_Upload)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- random 4 KiB reads, one in flight ------------------------------------------------------

// Aligned 4 KiB offsets inside the file, the same sequence for both sides.
struct offsets {
  std::mt19937_64 rng{42};
  int64_t next() {
    return static_cast<int64_t>(rng() % static_cast<uint64_t>(w().size / kSmall)) * kSmall;
  }
};

// Each side connected once; every round reads the same kReads offsets on both, and takes each
// server's CPU time from /proc: besides the rate, the daemon's CPU per read over nbdkit's.
void BM_RandomRead(benchmark::State& state) {
  constexpr int kReads = 4000;
  pl_errp err{};
  qvsd_cli_ctx* c = connect_ours(false, &err);
  qvsd_cli_file* f = qvsd_cli_open(c, w().file.c_str(), OS_PF_RO | OS_PF_RANDOM_RW);
  if (f == nullptr) w().die(std::string("open failed: ") + err.msg);
  qv_bench::nbd_client nbd(w().nbd_port, fail);
  std::vector<uint8_t> buf(kSmall);
  const pid_t qvsd = w().qvsd->pid(), nbdkit = w().nbdkit->pid();
  std::vector<double> ours_cpu, peer_cpu;
  const auto cost = qv_bench::compare(
      state,
      {.what = "random 4 KiB reads, one in flight, vs libnbd",
       .target = 1.5,
       .rounds = 7,
       .amount = kReads,
       .unit = "reads/s"},
      side{"qvp",
           [&] {
             offsets a;
             const double c0 = process_cpu(qvsd);
             const auto t0 = clk::now();
             for (int i = 0; i < kReads; i++) {
               if (qvsd_cli_pread(f, buf.data(), kSmall, a.next()) != kSmall)
                 w().die(std::string("read failed: ") + err.msg);
             }
             const double s = seconds_since(t0);
             ours_cpu.push_back(process_cpu(qvsd) - c0);
             return s;
           }},
      side{"libnbd", [&] {
             offsets b;
             const double c0 = process_cpu(nbdkit);
             const auto t0 = clk::now();
             for (int i = 0; i < kReads; i++)
               nbd.pread(buf.data(), kSmall, static_cast<uint64_t>(b.next()));
             const double s = seconds_since(t0);
             peer_cpu.push_back(process_cpu(nbdkit) - c0);
             return s;
           }});
  (void)cost;
  (void)qvsd_cli_close(f);
  (void)qvsd_cli_exit(c);
  qv_bench::ratio_figure cpu;
  cpu.what = "  daemon CPU per read over nbdkit's (clock ticks)";
  cpu.as_time = true;
  cpu.target = 0.7;
  cpu.load_lo = cpu.load_hi = qv_bench::load_now();
  for (size_t r = 0; r < ours_cpu.size() && r < peer_cpu.size(); ++r) {
    if (peer_cpu[r] > 0) cpu.per_round.push_back(ours_cpu[r] / peer_cpu[r]);
  }
  qv_bench::add_figure(state, cpu, "cpu_");
}
BENCHMARK(BM_RandomRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- connect, log in, one stat --------------------------------------------------------------

// Ten connects of each side per round, in this process: ours connects, logs in, opens the file
// and asks its size (the connect's block-size probes pause 2 x 100 ms); the library connects
// and asks the export's size.
void BM_ConnectStat(benchmark::State& state) {
  constexpr int kConnects = 10;
  qv_bench::compare(
      state, {.what = "connect + login + size, time vs libnbd", .target = 2.0, .rounds = 3,
              .as_time = true},
      side{"qvp",
           [] {
             const auto t0 = clk::now();
             for (int i = 0; i < kConnects; ++i) {
               pl_errp err{};
               qvsd_cli_ctx* c = connect_ours(false, &err);
               qvsd_cli_file* f = qvsd_cli_open(c, w().file.c_str(), OS_PF_RO);
               os_stat_info st{};
               if (f == nullptr || qvsd_cli_fstat(f, &st) != 0 ||
                   static_cast<int64_t>(st.size) != w().size)
                 w().die(std::string("open or fstat failed: ") + err.msg);
               (void)qvsd_cli_close(f);
               (void)qvsd_cli_exit(c);
             }
             return seconds_since(t0);
           }},
      side{"libnbd", [] {
             const auto t0 = clk::now();
             for (int i = 0; i < kConnects; ++i) {
               qv_bench::nbd_client nbd(w().nbd_port, fail);
               if (nbd.size() != w().size) w().die("nbd size");
             }
             return seconds_since(t0);
           }});
}
BENCHMARK(BM_ConnectStat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- many connections at rest ----------------------------------------------------------------

// A number of /proc/PID/status over every thread of the process (key ends in ':').
uint64_t task_status_sum(pid_t pid, const char* key) {
  uint64_t sum = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((dir + "/" + e->d_name + "/status").c_str(), "re");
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
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// QV_BENCH_IDLE_CONNS logged-in connections (1000 unless set), each after one 2 MiB read with
// the file left open: the daemon's CPU and context switches while they rest, and its resident
// memory once they have been quiet for a few seconds (target below 300 MB).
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
  std::vector<qvsd_cli_file*> files(static_cast<size_t>(n), nullptr);
  // Each connection's error record lives as long as the connection.
  std::vector<pl_errp> errs(static_cast<size_t>(n));
  std::atomic<int> next{0}, failed{0};
  auto worker = [&]() {
    std::vector<uint8_t> big(kPiece);
    for (int i = next++; i < n; i = next++) {
      qvsd_cli_ctx* c = qvsd_cli_connect_url(w().url(false).c_str(), &errs[static_cast<size_t>(i)]);
      if (c == nullptr) {
        failed++;
        continue;
      }
      c->block_size = kPiece;
      qvsd_cli_file* f = qvsd_cli_open(c, w().file.c_str(), OS_PF_RO);
      if (f == nullptr || qvsd_cli_pread(f, big.data(), kPiece, 0) != kPiece) failed++;
      conns[static_cast<size_t>(i)] = c;
      files[static_cast<size_t>(i)] = f;
    }
  };
  double rss = 0, cpu_pct = 0, sw = 0;
  const double load = qv_bench::load_now();
  for (auto _ : state) {
    const auto t0 = clk::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < 32; t++) ts.emplace_back(worker);
    for (auto& t : ts) t.join();
    state.SetIterationTime(seconds_since(t0));
    const long rss_busy = process_rss_kib(pid);
    sleep(3);  // every connection quiet for more than a second
    const double cpu0 = process_cpu(pid);
    const uint64_t sw0 = task_status_sum(pid, "voluntary_ctxt_switches:") +
                         task_status_sum(pid, "nonvoluntary_ctxt_switches:");
    sleep(5);
    cpu_pct = (process_cpu(pid) - cpu0) / 5 * 100;
    sw = static_cast<double>(task_status_sum(pid, "voluntary_ctxt_switches:") +
                             task_status_sum(pid, "nonvoluntary_ctxt_switches:") - sw0) /
         5;
    rss = static_cast<double>(process_rss_kib(pid)) / 1024;
    state.counters["rss_MiB_busy"] = static_cast<double>(rss_busy) / 1024;
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    if (files[i] != nullptr) (void)qvsd_cli_close(files[i]);
    if (conns[i] != nullptr) (void)qvsd_cli_exit(conns[i]);
  }
  state.counters["connections"] = n - failed.load();
  state.counters["failed"] = failed.load();
  state.counters["idle_cpu_pct"] = cpu_pct;
  state.counters["switches_per_s"] = sw;
  state.counters["rss_MiB_start"] = static_cast<double>(rss0) / 1024;
  state.counters["rss_MiB_quiet"] = rss;
  std::printf("idle connections: %d, daemon resident %.0f MiB at rest (target < 300 MB), CPU "
              "%.2f%%, load %.1f\n",
              n - failed.load(), rss, cpu_pct, load);
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
// itself costs (the same transfers by the main user, just before, in each round) is taken off;
// the limiter should add at most a tenth to the limit's own time.
void BM_RateLimit(benchmark::State& state) {
  const bool reading = state.range(0) == 1;
  const double allowed_s =
      (kRateChunks * static_cast<double>(1 << 20) - world::kRateLimit * 0.05) / world::kRateLimit;
  qv_bench::ratio_figure fig;
  fig.what = reading ? "rate-limited reads less the link vs the limit's time"
                     : "rate-limited writes less the link vs the limit's time";
  fig.target = 1.1;
  fig.as_time = true;
  fig.load_lo = fig.load_hi = qv_bench::load_now();
  std::vector<double> took;
  for (auto _ : state) {
    for (int r = qv_bench::compare_rounds(3); r > 0; --r) {
      const double link_s = rate_pass(false, reading);
      const double took_s = rate_pass(true, reading);
      took.push_back(took_s);
      fig.per_round.push_back((took_s - link_s) / allowed_s);
      const double l = qv_bench::load_now();
      fig.load_lo = std::min(fig.load_lo, l);
      fig.load_hi = std::max(fig.load_hi, l);
    }
    state.SetIterationTime(qv_bench::median(took));
  }
  state.counters["allowed_ms"] = allowed_s * 1000;
  qv_bench::add_figure(state, std::move(fig));
  state.SetLabel(reading ? "20 x 1 MiB reads at 10 MiB/s" : "20 x 1 MiB writes at 10 MiB/s");
}
BENCHMARK(BM_RateLimit)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_daemon<world>(argc, argv, qvsd_cli_init, nullptr);
}
