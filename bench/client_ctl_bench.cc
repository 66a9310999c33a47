// The client's control calls against a daemon on loopback: a remote XXH3 (128-bit) hash of a
// file through the hashing sub-commands next to "ssh 127.0.0.1 xxhsum -H2 FILE" over a loopback
// sshd of its own, taking turns in the same run (best of three each); and the time from a cut
// connection to the interrupted call's return with session recovery on (its 1 s pause
// included), median of five cuts. The file is QV_BENCH_FILE_MIB MiB, 2048 unless set.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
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

#include "bench_util.h"
#include "daemon/qvsd_instance.h"
#include "daemon/qvsd_program.h"
#include "libpal/libpal.h"
#include "libpal/os/os_flags.h"
#include "libpal/tframe/file_hash.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

struct world {
  qv_test::temp_dir dir;
  std::string file;
  int64_t size = 0;
  int qvp = 0, ssh_port = 0;
  std::unique_ptr<qv_test::instance> qvsd;
  std::unique_ptr<qv_test::program> sshd;

  world() {
    size = static_cast<int64_t>(qv_bench::file_mib(2048)) << 20;
    if (!qv_bench::make_cached_file("qv_ctl_bench_", &file, static_cast<size_t>(size >> 20)))
      die("cannot write the test file " + file);
    const std::string crt = dir.sub("qvsd.crt"), key = dir.sub("qvsd.key");
    if (!qv_bench::run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.c_str(),
                             "-out", crt.c_str(), "-days", "2", "-subj", "/CN=qvsd-bench"}))
      die("openssl req failed");
    qvp = qv_test::free_port();
    qvsd = std::make_unique<qv_test::instance>(crt, key, qvp, 0, std::vector<std::string>{},
                                               "read_timeout=60\n", "warn");
    if (!qvsd->wait_ready()) die("qvsd did not start:\n" + qvsd->output());
    start_sshd();
  }
  ~world() {
    if (sshd != nullptr) {
      kill(sshd->pid(), SIGTERM);
      (void)sshd->finish();
    }
    if (qvsd != nullptr) (void)qvsd->stop();
    if (!file.empty()) ::unlink(file.c_str());
  }
  world(const world&) = delete;
  world& operator=(const world&) = delete;

  // A loopback sshd of the benchmark's own: its host key, one client key allowed, no other
  // configuration read.
  void start_sshd() {
    const std::string hk = dir.sub("ssh_host"), ck = dir.sub("ssh_client");
    if (!qv_bench::run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hk.c_str()}) ||
        !qv_bench::run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ck.c_str()}))
      die("ssh-keygen failed");
    if (!qv_test::write_file(dir.sub("authorized_keys"), qv_test::read_file(ck + ".pub")))
      die("authorized_keys");
    ssh_port = qv_test::free_port();
    const std::string conf = "HostKey " + hk + "\nListenAddress 127.0.0.1\nPort " +
                             std::to_string(ssh_port) + "\nAuthorizedKeysFile " +
                             dir.sub("authorized_keys") +
                             "\nStrictModes no\nPasswordAuthentication no\nUsePAM no\n"
                             "PermitRootLogin prohibit-password\nPidFile none\n";
    if (!qv_test::write_file(dir.sub("sshd_config"), conf)) die("sshd_config");
    sshd = std::make_unique<qv_test::program>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir.sub("sshd_config")},
        dir.sub("sshd.out"));
    for (int i = 0; i < 500 && !qv_test::port_listens(ssh_port); ++i) usleep(10000);
    if (!qv_test::port_listens(ssh_port)) die("sshd did not start: " + qv_test::read_file(dir.sub("sshd.out")));
  }

  [[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "client_ctl_bench: %s\n", why.c_str());
    if (!file.empty()) ::unlink(file.c_str());
    std::_Exit(1);
  }

  std::string url(int port) const {
    return std::string("qvp://") + qv_test::kUser + ":" + qv_test::kPasswd + "@127.0.0.1:" +
           std::to_string(port) + "/?read_timeout=60";
  }
};

std::unique_ptr<world> g_world;
world& w() {
  if (g_world == nullptr) g_world = std::make_unique<world>();
  return *g_world;
}

std::map<std::string, double> g_fig;

// The remote hash: open, the hashing job over the whole file in the largest steps a call takes,
// the 16-byte result. Seconds; the hex digest in *hex.
double remote_xxh3(std::string* hex) {
  const auto t0 = clk::now();
  pl_errp e{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(w().url(w().qvp).c_str(), &e);
  if (c == nullptr) w().die(std::string("connect: ") + errp_get_msg(&e));
  qvsd_cli_file* f = qvsd_cli_open(c, w().file.c_str(), OS_PF_RO);
  if (f == nullptr) w().die(std::string("open: ") + errp_get_msg(&e));
  if (qvsd_cli_hash_init(f, FILE_HASH_XXH3, 1 << 20, 0, nullptr) != 0)
    w().die(std::string("hash_init: ") + errp_get_msg(&e));
  char state[4096];
  const int64_t step = FILE_HASH_MAX_CHUNK;
  for (int64_t off = 0; off < w().size; off += step) {
    const auto n = static_cast<uint32_t>(std::min<int64_t>(step, w().size - off));
    if (qvsd_cli_hash_cal(f, off, n, state, sizeof state) < 0)
      w().die(std::string("hash_cal: ") + errp_get_msg(&e));
  }
  uint8_t dig[16];
  if (qvsd_cli_hash_get(f, FILE_HASH_XXH3, dig, sizeof dig) < 16)
    w().die(std::string("hash_get: ") + errp_get_msg(&e));
  (void)qvsd_cli_close(f);
  (void)qvsd_cli_exit(c);
  const double s = seconds_since(t0);
  hex->clear();
  char b[3];
  for (uint8_t x : dig) {
    snprintf(b, sizeof b, "%02x", x);
    *hex += b;
  }
  return s;
}

double ssh_xxhsum(std::string* hex) {
  const auto t0 = clk::now();
  std::string out;
  const std::string port = std::to_string(w().ssh_port), key = w().dir.sub("ssh_client");
  const std::string cmd = "xxhsum -H2 " + w().file;
  if (!qv_bench::run_tool({"ssh", "-q", "-i", key.c_str(), "-p", port.c_str(), "-o",
                           "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                           "BatchMode=yes", "root@127.0.0.1", cmd.c_str()},
                          &out))
    w().die("ssh xxhsum failed: " + out);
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

// A relay to the daemon that cuts its current connection when told and forwards later ones; it
// notes when the cut happened.
class relay {
 public:
  explicit relay(int target) : target_(target) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    (void)bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n);
    (void)listen(lfd_, 4);
    port = ntohs(a.sin_port);
    th_ = std::thread([this] { accept_loop(); });
  }
  ~relay() {
    stop_ = true;
    th_.join();
    for (std::thread& t : pipes_) t.join();
    close(lfd_);
  }
  void cut_after(long bytes) { budget_ = bytes; }
  clk::time_point cut_at() const { return cut_at_; }
  int port = 0;

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd lp{lfd_, POLLIN, 0};
      if (poll(&lp, 1, 50) <= 0) continue;
      const int cli = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (cli >= 0) pipes_.emplace_back([this, cli] { pipe(cli); });
    }
  }
  void pipe(int cli) {
    const int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<char> buf(65536);
    bool done = connect(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    while (!stop_ && !done) {
      pollfd p[2] = {{cli, POLLIN, 0}, {srv, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = recv(cli, buf.data(), buf.size(), 0);
        done = n <= 0 || send(srv, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (!done && p[1].revents != 0) {
        ssize_t n = recv(srv, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        const long budget = budget_;
        bool cut = false;
        if (budget >= 0 && n >= budget) {
          n = budget;
          cut = true;
        } else if (budget >= 0) {
          budget_ = budget - n;
        }
        if (n > 0) (void)send(cli, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
        if (cut) {
          budget_ = -1;
          cut_at_ = clk::now();
          done = true;
        }
      }
    }
    shutdown(cli, SHUT_RDWR);
    shutdown(srv, SHUT_RDWR);
    close(cli);
    close(srv);
  }
  int target_;
  int lfd_ = -1;
  std::atomic<long> budget_{-1};
  std::atomic<bool> stop_{false};
  std::atomic<clk::time_point> cut_at_{};
  std::thread th_;
  std::vector<std::thread> pipes_;
};

void BM_RecoveryTime(benchmark::State& state) {
  std::vector<double> times;
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      relay r(w().qvp);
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)pl_init();
  if (qvsd_cli_init() != 0) return 1;
  (void)setenv("QV_BINARY_DIR", QV_BENCH_BINARY_DIR, 0);
  (void)w();
  benchmark::RunSpecifiedBenchmarks();
  if (g_fig.count("xxh3 qvsd s") != 0)
    std::printf("\nremote XXH3 of %lld MiB: qvsd %.2f s, ssh xxhsum -H2 %.2f s, ratio %.2f\n",
                static_cast<long long>(w().size >> 20), g_fig["xxh3 qvsd s"], g_fig["xxh3 ssh s"],
                g_fig["xxh3 qvsd s"] / g_fig["xxh3 ssh s"]);
  if (g_fig.count("recovery s") != 0)
    std::printf("cut to return with recovery: %.3f s (pause 1 s included)\n", g_fig["recovery s"]);
  benchmark::Shutdown();
  g_world.reset();
  return 0;
}
