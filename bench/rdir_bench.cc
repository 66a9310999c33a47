// The recursive listing job through the client library's request layer against the real daemon
// on loopback, next to an SSH server of our own in the same run, interleaved: a style 2 listing of
// QV_BENCH_RDIR_ROOT (/usr unless set) read in 4 MiB replies against
// ssh HOST "find ROOT -printf '%y %s %T@ %p\n'"; the same listing with file and directory rules
// against the listing without them; and the daemon's peak resident memory (VmHWM) around the
// walks. Each figure is the best of three. A table of ratios closes the run.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "daemon/qvsd_instance.h"
#include "daemon/qvsd_program.h"
#include "libpal/libpal.h"
#include "libqvsd_cli/internal/sd_cli_comm.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

constexpr int32_t kReadLen = 4 << 20;

struct world {
  qv_test::temp_dir dir;
  std::string root = "/usr";
  int qvp = 0;
  std::unique_ptr<qv_test::instance> qvsd;
  std::string ssh_dir, ssh_conf, client_key, user;
  int ssh_port = 0;
  std::unique_ptr<qv_test::program> sshd;

  world() {
    const char* r = std::getenv("QV_BENCH_RDIR_ROOT");
    if (r != nullptr) root = r;
    qvp = qv_test::free_port();
    qvsd = std::make_unique<qv_test::instance>("", "", qvp, 0, std::vector<std::string>{},
                                               "read_timeout=60\n", "warn");
    if (!qvsd->wait_ready()) die("qvsd did not start:\n" + qvsd->output());
    start_sshd();
  }
  ~world() {
    sshd.reset();
    if (qvsd != nullptr) (void)qvsd->stop();
  }
  world(const world&) = delete;
  world& operator=(const world&) = delete;

  [[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "rdir_bench: %s\n", why.c_str());
    std::_Exit(1);
  }

  // A generated host key, the client's key as the only authorized key, the built-in
  // file-transfer subsystem; the current user logs in.
  void start_sshd() {
    ssh_dir = dir.sub("ssh");
    if (mkdir(ssh_dir.c_str(), 0700) != 0) die("mkdir ssh");
    const std::string host_key = ssh_dir + "/host_key";
    client_key = ssh_dir + "/client_key";
    for (const std::string* k : {&host_key, static_cast<const std::string*>(&client_key)}) {
      if (!qv_bench::run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k->c_str()}))
        die("ssh-keygen failed");
    }
    if (!qv_test::write_file(ssh_dir + "/authorized_keys",
                             qv_test::read_file(client_key + ".pub"))) {
      die("authorized_keys");
    }
    if (geteuid() == 0) (void)mkdir("/run/sshd", 0755);
    ssh_port = qv_test::free_port();
    ssh_conf = ssh_dir + "/sshd_config";
    const std::string text = "Port " + std::to_string(ssh_port) +
                             "\nListenAddress 127.0.0.1\nHostKey " + host_key +
                             "\nAuthorizedKeysFile " + ssh_dir +
                             "/authorized_keys\nStrictModes no\nUsePAM no\n"
                             "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                             "PermitRootLogin prohibit-password\nPidFile none\nLogLevel ERROR\n"
                             "Subsystem sftp internal-sftp\n";
    if (!qv_test::write_file(ssh_conf, text)) die("sshd_config");
    const passwd* pw = getpwuid(geteuid());
    user = pw != nullptr ? pw->pw_name : "root";
    sshd = std::make_unique<qv_test::program>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", ssh_conf},
        dir.sub("sshd.out"));
    for (int i = 0; i < 500 && !qv_test::port_listens(ssh_port); ++i) usleep(10000);
    if (!qv_test::port_listens(ssh_port)) die("sshd did not start");
  }

  std::string url() const {
    return std::string("qvp://") + qv_test::kUser + ":" + qv_test::kPasswd + "@127.0.0.1:" +
           std::to_string(qvp) + "/?read_timeout=60&pack=lz4";
  }
  std::vector<std::string> ssh_opts() const {
    return {"-i", client_key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
            "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
            "LogLevel=ERROR"};
  }
  // The daemon's resident set now and at its peak, bytes.
  int64_t status_kb(const char* key) const {
    std::ifstream in("/proc/" + std::to_string(qvsd->pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + strlen(key)) * 1024;
    }
    return -1;
  }
};

std::unique_ptr<world> g_world;
world& w() {
  if (g_world == nullptr) g_world = std::make_unique<world>();
  return *g_world;
}

std::map<std::string, double> g_fig;

// One ioctl2 sub-command through the client library's request layer; the reply's data.
std::string x2(qvsd_cli_ctx* c, int cmd, const std::string& text, int32_t olen) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                           {qvp_f::DATA, BLOBMSG_TYPE_BINARY}};
  if (cli_req_begin(c) != 0 || blobmsg_add_u64(&c->req, qvp_f::FD, 0) != 0 ||
      blobmsg_add_u32(&c->req, qvp_f::CMD, static_cast<uint32_t>(cmd)) != 0 ||
      blobmsg_add_field(&c->req, BLOBMSG_TYPE_BINARY, qvp_f::DATA, text.c_str(),
                        static_cast<unsigned>(text.size() + 1)) != 0 ||
      blobmsg_add_u32(&c->req, qvp_f::OLEN, static_cast<uint32_t>(olen)) != 0) {
    w().die("request");
  }
  blob_attr* tb[3] = {};
  const int r = cli_request(c, qvp_req::ioctl2, pol, 3, tb);
  if (r != 0) w().die("ioctl2 " + std::to_string(cmd) + ": " + std::to_string(c->srv_errno));
  return std::string(static_cast<const char*>(blobmsg_data(tb[2])), blobmsg_data_len(tb[2]));
}

// A style 2 listing of the root to its final "\r": the number of stat lines.
int64_t list_ours(qvsd_cli_ctx* c, const std::string& rules) {
  (void)x2(c, 10120, w().root + "\t200\t10000\t" + rules + "\t\t\t0", 0);
  int64_t lines = 0;
  std::string tail;
  for (;;) {
    const std::string d = x2(c, 10123, "", kReadLen);
    if (d.empty()) w().die("listing read timed out");
    for (size_t i = 0; i + 1 < d.size(); ++i) {
      if (d[i] == '\n' && (d[i + 1] == 'D' || d[i + 1] == 'F')) ++lines;
    }
    tail = (tail + d).substr(std::max<size_t>(tail.size() + d.size(), 2) - 2);
    if (tail == "\r\r") break;
  }
  (void)x2(c, 10121, "", 0);
  return lines;
}

qvsd_cli_ctx* connect_or_die() {
  pl_errp err{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(w().url().c_str(), &err);
  if (c == nullptr) w().die(std::string("connect: ") + err.msg);
  return c;
}

void run_ours(benchmark::State& state, const char* fig, const std::string& rules) {
  qvsd_cli_ctx* c = connect_or_die();
  double best = 1e9;
  int64_t lines = 0;
  for (auto _ : state) {
    const auto t0 = clk::now();
    lines = list_ours(c, rules);
    const double t = seconds_since(t0);
    best = std::min(best, t);
    state.SetIterationTime(t);
  }
  (void)qvsd_cli_exit(c);
  state.counters["entries"] = static_cast<double>(lines);
  g_fig[fig] = best;
}

void BM_ListOurs(benchmark::State& state) { run_ours(state, "list ours", "\t\t\t"); }
// Files: drop compiled Python, message catalogues and compressed pages; directories: drop the
// locale trees; both halves hold include rules as well, so every entry runs the whole filter.
void BM_ListOursRules(benchmark::State& state) {
  run_ours(state, "list ours rules",
           "*\t*.pyc|*.mo|*.gz\t*\t*/locale/");
}

void BM_ListSshFind(benchmark::State& state) {
  std::vector<std::string> args = {"ssh", "-p", std::to_string(w().ssh_port)};
  for (const std::string& o : w().ssh_opts()) args.push_back(o);
  args.insert(args.end(), {w().user + "@127.0.0.1", "find " + w().root +
                                                        " -printf '%y %s %T@ %p\\n'"});
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  double best = 1e9;
  for (auto _ : state) {
    const auto t0 = clk::now();
    std::string out;
    if (!qv_bench::run_tool(argv, &out)) w().die("ssh find failed");
    const double t = seconds_since(t0);
    best = std::min(best, t);
    state.SetIterationTime(t);
    state.counters["entries"] = static_cast<double>(std::count(out.begin(), out.end(), '\n'));
  }
  g_fig["list ssh find"] = best;
}

void BM_PeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(0.001);
  }
  g_fig["rss now"] = static_cast<double>(w().status_kb("VmRSS:"));
  g_fig["rss peak"] = static_cast<double>(w().status_kb("VmHWM:"));
  state.counters["VmRSS_MiB"] = g_fig["rss now"] / 1048576;
  state.counters["VmHWM_MiB"] = g_fig["rss peak"] / 1048576;
}

BENCHMARK(BM_PeakMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOurs)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSshFind)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOursRules)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOurs)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSshFind)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratios() {
  struct row {
    const char* what;
    const char* ours;
    const char* peer;
    double target;
  };
  const row rows[] = {
      {"listing s, style 2 vs ssh find -printf", "list ours", "list ssh find", 1.2},
      {"listing s, with rules vs without", "list ours rules", "list ours", 1.1},
  };
  std::printf("\n%-42s %12s %12s %8s %8s\n", "figure", "ours", "peer", "ratio", "target");
  for (const row& r : rows) {
    const double ours = g_fig[r.ours], peer = g_fig[r.peer];
    if (ours <= 0 || peer <= 0) continue;
    const double ratio = ours / peer;
    std::printf("%-42s %12.3f %12.3f %7.2fx <=%.2fx %s\n", r.what, ours, peer, ratio, r.target,
                ratio <= r.target ? "met" : "MISSED");
  }
  std::printf("daemon resident memory: %.1f MiB now, %.1f MiB peak (VmHWM) after the walks\n",
              g_fig["rss now"] / 1048576, g_fig["rss peak"] / 1048576);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)pl_init();
  (void)qvsd_cli_init();
  (void)setenv("QV_BINARY_DIR", QV_BENCH_BINARY_DIR, 0);
  (void)w();
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  benchmark::Shutdown();
  g_world.reset();
  return 0;
}
