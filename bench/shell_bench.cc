// Remote shell sessions of the real daemon next to an SSH server on loopback, in the same run,
// both sides as whole processes (this program run as our side, bench_self.h) taking turns over
// rounds (bench_rounds.h): the output of `head -c 1G /dev/zero` through a pipe session (plain
// and TLS) against `ssh HOST head -c 1G /dev/zero` into /dev/null, and a session's start
// (connect, login, a session running `true` up to its exit message) against an SSH login
// running `true`. The size is QV_BENCH_SHELL_MIB MiB, 1024 unless set.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "libnet/net_handle.h"
#include "libpal/basic/pl_endian.h"
#include "libqvsd_cli/sd_cli_ctl.h"
#include "libqvsd_cli/sd_client.h"
#include "libssl/libssl.h"
#include "support/fs_fixture.h"

namespace {

using qv_bench::clk;
using qv_bench::seconds_since;

struct world : qv_bench::daemon_world {
  uint64_t bytes = 0;

  world() {
    bytes = static_cast<uint64_t>(qv_bench::file_mib(1024)) << 20;
    if (const char* m = std::getenv("QV_BENCH_SHELL_MIB")) bytes = std::strtoull(m, nullptr, 10) << 20;
    make_tls_pair();
    libssl_set_ca_file(crt.c_str());
    start_qvsd(true);
    start_sshd();
  }

  std::string url(bool tls) const { return base(tls) + "/?read_timeout=60"; }
};

world& w() { return qv_bench::the_world<world>(); }

using qv_bench::side;

// One pipe session of the daemon at url running command: connect, log in, switch, read every
// message to the exit message. The output bytes it carried, or -1.
int64_t run_session(const std::string& url, const std::string& command) {
  pl_errp err{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(url.c_str(), &err);
  if (c == nullptr) return -1;
  net_handle* nc = qvsd_cli_shell_loop(c, "", "", "sh", "", 0, command.c_str());
  int64_t out = nc != nullptr ? 0 : -1;
  std::vector<uint8_t> buf(1 << 16);
  while (out >= 0) {
    uint8_t head[5];
    if (net_readn(nc, head, sizeof head) != static_cast<int>(sizeof head)) {
      out = -1;
      break;
    }
    const uint32_t n = pl_load_le32(head + 1);
    if (n > buf.size()) buf.resize(n);
    if (n > 0 && net_readn(nc, buf.data(), static_cast<int>(n)) != static_cast<int>(n)) {
      out = -1;
      break;
    }
    if (head[0] == 3) out += n;
    const char* text = reinterpret_cast<const char*>(buf.data());
    if (head[0] == 1 && std::string(text, strnlen(text, n)) != "OK") out = -1;
    if (head[0] == 2) break;
  }
  qvsd_cli_free(c);
  return out;
}

// Our side as a process of its own: "session URL CA BYTES COMMAND": one session, which must
// carry BYTES bytes of output.
int side_session(const std::vector<std::string>& a) {
  if (a.size() != 4) return 1;
  if (!a[1].empty()) libssl_set_ca_file(a[1].c_str());
  return run_session(a[0], a[3]) == std::atoll(a[2].c_str()) ? 0 : 1;
}
const qv_bench::self_side reg_session{"session", side_session};

std::string head_cmd() { return "head -c " + std::to_string(w().bytes) + " /dev/zero"; }

side ours(bool tls, uint64_t bytes, const std::string& command) {
  std::vector<std::string> args = qv_bench::self_argv(
      "session", {w().url(tls), tls ? w().crt : "", std::to_string(bytes), command});
  return side{tls ? "qvps" : "qvp", [args] { return w().run_timed(args); }};
}

side ssh(const std::string& command) {
  std::vector<std::string> args = w().ssh_argv({command});
  return side{"ssh", [args] { return w().run_timed(args); }};
}

// Whole processes: a session's output through our pipe session against ssh's.
void BM_Pipe(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  qv_bench::compare(state,
                    {.what = tls ? "pipe session output over qvps vs ssh"
                                 : "pipe session output over qvp vs ssh",
                     .rounds = 5,
                     .amount = static_cast<double>(w().bytes >> 20),
                     .unit = "MiB/s"},
                    ours(tls, w().bytes, head_cmd()), ssh(head_cmd()));
}
BENCHMARK(BM_Pipe)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Whole processes, ten sessions a round: connect, log in, a session running `true` to its exit
// message, against an SSH login running `true`.
void BM_Start(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const side o = ours(tls, 0, "true"), p = ssh("true");
  const auto ten = [](const side& s) {
    double t = 0;
    for (int i = 0; i < 10; ++i) t += s.round();
    return t;
  };
  qv_bench::compare(state,
                    {.what = tls ? "session start over qvps, time vs ssh"
                                 : "session start over qvp, time vs ssh",
                     .rounds = 5,
                     .as_time = true},
                    side{o.name, [&] { return ten(o); }}, side{p.name, [&] { return ten(p); }});
}
BENCHMARK(BM_Start)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_daemon<world>(argc, argv, qvsd_cli_init, nullptr);
}
