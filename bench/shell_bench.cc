// Remote shell sessions of the real daemon next to an SSH server on loopback, in the same run:
// the output of `head -c 1G /dev/zero` through a pipe session (plain and TLS) against
// `ssh HOST head -c 1G /dev/zero` into /dev/null, and a session's start (connect, login, a
// session running `true` up to its exit message) against an SSH login running `true`. The size
// is QV_BENCH_SHELL_MIB MiB, 1024 unless set. A table of ratios closes the run.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "daemon/qvsd_instance.h"
#include "daemon/qvsd_program.h"
#include "libnet/net_handle.h"
#include "libpal/basic/pl_endian.h"
#include "libqvsd_cli/sd_cli_ctl.h"
#include "libqvsd_cli/sd_client.h"
#include "libssl/libssl.h"
#include "support/fs_fixture.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

struct world {
  qv_test::temp_dir dir;
  std::string crt, key;
  int qvp = 0, qvps = 0;
  std::unique_ptr<qv_test::instance> qvsd;
  // The SSH server: host key, the client's key as the only authorized key.
  std::string client_key, user;
  int ssh_port = 0;
  std::unique_ptr<qv_test::program> sshd;
  uint64_t bytes = 0;

  world() {
    bytes = static_cast<uint64_t>(qv_bench::file_mib(1024)) << 20;
    if (const char* m = std::getenv("QV_BENCH_SHELL_MIB")) bytes = std::strtoull(m, nullptr, 10) << 20;
    crt = dir.sub("qvsd.crt");
    key = dir.sub("qvsd.key");
    if (!qv_bench::run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.c_str(),
                             "-out", crt.c_str(), "-days", "2", "-subj", "/CN=qvsd-bench"})) {
      die("openssl req failed");
    }
    libssl_set_ca_file(crt.c_str());
    qvp = qv_test::free_port();
    qvps = qv_test::free_port();
    qvsd = std::make_unique<qv_test::instance>(crt, key, qvp, qvps, std::vector<std::string>{},
                                               "read_timeout=60\n", "warn");
    if (!qvsd->wait_ready()) die("qvsd did not start:\n" + qvsd->output());
    const std::string sdir = dir.sub("ssh");
    if (mkdir(sdir.c_str(), 0700) != 0) die("mkdir " + sdir);
    const std::string host_key = sdir + "/host_key";
    client_key = sdir + "/client_key";
    for (const std::string* k : {&host_key, static_cast<const std::string*>(&client_key)}) {
      if (!qv_bench::run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k->c_str()}))
        die("ssh-keygen failed");
    }
    if (!qv_test::write_file(sdir + "/authorized_keys", qv_test::read_file(client_key + ".pub")))
      die("authorized_keys");
    if (geteuid() == 0) (void)mkdir("/run/sshd", 0755);
    ssh_port = qv_test::free_port();
    const std::string conf = sdir + "/sshd_config";
    if (!qv_test::write_file(conf, "Port " + std::to_string(ssh_port) +
                                       "\nListenAddress 127.0.0.1\nHostKey " + host_key +
                                       "\nAuthorizedKeysFile " + sdir +
                                       "/authorized_keys\nStrictModes no\nUsePAM no\n"
                                       "PasswordAuthentication no\n"
                                       "KbdInteractiveAuthentication no\n"
                                       "PermitRootLogin prohibit-password\nPidFile none\n"
                                       "LogLevel ERROR\n")) {
      die("sshd_config");
    }
    const passwd* pw = getpwuid(geteuid());
    user = pw != nullptr ? pw->pw_name : "root";
    sshd = std::make_unique<qv_test::program>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", conf}, dir.sub("sshd.out"));
    for (int i = 0; i < 500 && !qv_test::port_listens(ssh_port); ++i) usleep(10000);
    if (!qv_test::port_listens(ssh_port)) die("sshd did not start");
  }
  ~world() {
    if (qvsd != nullptr) (void)qvsd->stop();
  }
  world(const world&) = delete;
  world& operator=(const world&) = delete;

  [[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "shell_bench: %s\n", why.c_str());
    std::_Exit(1);
  }
  std::string url(bool tls) const {
    return std::string(tls ? "qvps" : "qvp") + "://" + qv_test::kUser + ":" + qv_test::kPasswd +
           "@127.0.0.1:" + std::to_string(tls ? qvps : qvp) + "/?read_timeout=60";
  }
};

std::unique_ptr<world> g_world;
world& w() {
  if (g_world == nullptr) g_world = std::make_unique<world>();
  return *g_world;
}

std::map<std::string, double> g_fig;

// One pipe session running command: connect, log in, switch, read every message to the exit
// message. The output bytes it carried.
uint64_t run_session(bool tls, const std::string& command) {
  pl_errp err{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(w().url(tls).c_str(), &err);
  if (c == nullptr) w().die(std::string("connect failed: ") + err.msg);
  net_handle* nc = qvsd_cli_shell_loop(c, "", "", "sh", "", 0, command.c_str());
  if (nc == nullptr) w().die("shell switch failed");
  std::vector<uint8_t> buf(1 << 16);
  uint64_t out = 0;
  for (;;) {
    uint8_t head[5];
    if (net_readn(nc, head, sizeof head) != static_cast<int>(sizeof head)) w().die("session cut");
    const uint32_t n = pl_load_le32(head + 1);
    if (n > buf.size()) buf.resize(n);
    if (n > 0 && net_readn(nc, buf.data(), static_cast<int>(n)) != static_cast<int>(n))
      w().die("session cut");
    if (head[0] == 3) out += n;
    if (head[0] == 1 && std::string(reinterpret_cast<char*>(buf.data())) != "OK")
      w().die("session refused");
    if (head[0] == 2) break;
  }
  qvsd_cli_free(c);
  return out;
}

std::vector<const char*> ssh_args(const std::string& port, const std::string& dest,
                                  const std::string& command) {
  static std::vector<std::string> keep;
  keep = {port, dest, command};
  return {"ssh", "-p", keep[0].c_str(), "-i", w().client_key.c_str(), "-o", "IdentitiesOnly=yes",
          "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
          "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", keep[1].c_str(), keep[2].c_str()};
}

std::string head_cmd() { return "head -c " + std::to_string(w().bytes) + " /dev/zero"; }

void mib_per_s(benchmark::State& state, const std::string& fig, double secs) {
  const double v = static_cast<double>(w().bytes) / (1 << 20) / secs;
  g_fig[fig] = v;
  state.counters["MiB_per_s"] = v;
}

void BM_PipeOurs(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = clk::now();
    const uint64_t got = run_session(tls, head_cmd());
    secs = seconds_since(t0);
    if (got != w().bytes) w().die("short output");
    state.SetIterationTime(secs);
  }
  mib_per_s(state, tls ? "pipe qvps" : "pipe qvp", secs);
}

void BM_PipeSsh(benchmark::State& state) {
  const std::string port = std::to_string(w().ssh_port);
  const std::string dest = w().user + "@127.0.0.1";
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = clk::now();
    if (!qv_bench::run_tool(ssh_args(port, dest, head_cmd()))) w().die("ssh failed");
    secs = seconds_since(t0);
    state.SetIterationTime(secs);
  }
  mib_per_s(state, "pipe ssh", secs);
}

void BM_StartOurs(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = clk::now();
    (void)run_session(tls, "true");
    const double s = seconds_since(t0);
    total += s;
    ++n;
    state.SetIterationTime(s);
  }
  g_fig[tls ? "start qvps" : "start qvp"] = total / static_cast<double>(n) * 1000;
}

void BM_StartSsh(benchmark::State& state) {
  const std::string port = std::to_string(w().ssh_port);
  const std::string dest = w().user + "@127.0.0.1";
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = clk::now();
    if (!qv_bench::run_tool(ssh_args(port, dest, "true"))) w().die("ssh failed");
    const double s = seconds_since(t0);
    total += s;
    ++n;
    state.SetIterationTime(s);
  }
  g_fig["start ssh"] = total / static_cast<double>(n) * 1000;
}

// Interleaved: ours, the peer, ours again, the peer again.
BENCHMARK(BM_PipeOurs)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeSsh)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeOurs)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeSsh)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartOurs)->Arg(0)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartSsh)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartOurs)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int r = qv_bench::main_with_pal(argc, argv);
  auto fig = [](const char* k) { return g_fig.count(k) != 0 ? g_fig[k] : 0.0; };
  std::printf("\nremote shell against ssh (same run)\n");
  if (fig("pipe ssh") > 0) {
    std::printf("  pipe throughput qvp / ssh:  %.2fx (%.0f / %.0f MiB/s)\n",
                fig("pipe qvp") / fig("pipe ssh"), fig("pipe qvp"), fig("pipe ssh"));
    std::printf("  pipe throughput qvps / ssh: %.2fx (%.0f / %.0f MiB/s)\n",
                fig("pipe qvps") / fig("pipe ssh"), fig("pipe qvps"), fig("pipe ssh"));
  }
  if (fig("start ssh") > 0) {
    std::printf("  session start qvp / ssh:    %.3fx (%.2f / %.2f ms)\n",
                fig("start qvp") / fig("start ssh"), fig("start qvp"), fig("start ssh"));
    std::printf("  session start qvps / ssh:   %.3fx (%.2f / %.2f ms)\n",
                fig("start qvps") / fig("start ssh"), fig("start qvps"), fig("start ssh"));
  }
  g_world.reset();
  return r;
}
