// The recursive listing job through the client library's listing calls against the real daemon
// on loopback, next to an SSH server of our own in the same run, each row taking turns over
// rounds (bench_rounds.h): a style 2 listing of QV_BENCH_RDIR_ROOT (/usr unless set) read in
// 4 MiB replies, as a whole process (connect, log in, list, exit: this program run as our side)
// against the whole process ssh HOST "find ROOT -printf '%y %s %T@ %p\n'"; in this process
// after the connect, the same listing with file and directory rules against the listing without
// them; and the daemon's peak resident memory (VmHWM) around the walks.
#include <benchmark/benchmark.h>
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

#include "bench_daemon.h"
#include "libpal/libpal.h"
#include "libqvsd_cli/sd_cli_ctl.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

namespace {

using qv_bench::clk;
using qv_bench::seconds_since;

constexpr int32_t kReadLen = 4 << 20;

struct world : qv_bench::daemon_world {
  std::string root = "/usr";

  world() {
    const char* r = std::getenv("QV_BENCH_RDIR_ROOT");
    if (r != nullptr) root = r;
    start_qvsd();
    start_sshd();
  }

  std::string url() const { return base() + "/?read_timeout=60&pack=lz4"; }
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

world& w() { return qv_bench::the_world<world>(); }

std::map<std::string, double> g_fig;

struct rules {
  const char* fil;
  const char* fel;
  const char* dil;
  const char* del;
};

// A style 2 listing of root to its final "\r" through the client's listing calls: the number
// of stat lines, or -1 when a call failed.
int64_t list_tree(qvsd_cli_ctx* c, const std::string& root, const rules& r, std::string& buf) {
  qvsd_cli_rdir_opt o{};
  o.flags = 0x200;
  o.num1 = 10000;
  o.text[0] = r.fil;
  o.text[1] = r.fel;
  o.text[2] = r.dil;
  o.text[3] = r.del;
  if (qvsd_cli_rdir_open(c, root.c_str(), &o) != 0) return -1;
  int64_t lines = 0;
  char prev = '\n';  // the byte before the next one read: items begin after "\n" or "\r"
  char tail[2] = {0, 0};
  for (;;) {
    const int n = qvsd_cli_rdir_read_dlist(c, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return -1;  // failed or timed out
    const char* d = buf.data();
    for (int i = 0; i < n; ++i) {
      if ((prev == '\n' || prev == '\r') && (d[i] == 'D' || d[i] == 'F')) ++lines;
      prev = d[i];
    }
    tail[0] = n >= 2 ? d[n - 2] : tail[1];
    tail[1] = d[n - 1];
    if (tail[0] == '\r' && tail[1] == '\r') break;
  }
  return qvsd_cli_rdir_close(c) == 0 ? lines : -1;
}

int64_t list_ours(qvsd_cli_ctx* c, const rules& r, std::string& buf) {
  const int64_t lines = list_tree(c, w().root, r, buf);
  if (lines < 0) w().die("listing failed");
  return lines;
}

qvsd_cli_ctx* connect_or_die() {
  pl_errp err{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(w().url().c_str(), &err);
  if (c == nullptr) w().die(std::string("connect: ") + err.msg);
  return c;
}

constexpr rules kNoRules{nullptr, nullptr, nullptr, nullptr};
// Files: drop compiled Python, message catalogues and compressed pages; directories: drop the
// locale trees; both halves hold include rules as well, so every entry runs the whole filter.
constexpr rules kRules{"*", "*.pyc|*.mo|*.gz", "*", "*/locale/"};

// Our side as a process of its own: "list URL ROOT": connect, log in, the listing without
// rules read to its end, exit.
int side_list(const std::vector<std::string>& a) {
  if (a.size() != 2) return 1;
  pl_errp err{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(a[0].c_str(), &err);
  if (c == nullptr) return 1;
  std::string buf(kReadLen, '\0');
  const int64_t lines = list_tree(c, a[1], kNoRules, buf);
  (void)qvsd_cli_exit(c);
  return lines > 0 ? 0 : 1;
}
const qv_bench::self_side reg_list{"list", side_list};

// Whole processes: our listing against ssh find over the same tree.
void BM_ListVsSshFind(benchmark::State& state) {
  const std::vector<std::string> find =
      w().ssh_argv({"find " + w().root + " -printf '%y %s %T@ %p\\n'"});
  const std::vector<std::string> ours = qv_bench::self_argv("list", {w().url(), w().root});
  qv_bench::compare(state,
                    {.what = "listing as a whole process, time vs ssh find -printf",
                     .target = 1.0,
                     .rounds = 5,
                     .as_time = true,
                     .warm_up = true},
                    qv_bench::side{"ours", [&] { return w().run_timed(ours); }},
                    qv_bench::side{"ssh_find", [&] { return w().run_timed(find); }});
}

// In this process after the connect: the listing with rules against the same listing without.
void BM_ListRules(benchmark::State& state) {
  qvsd_cli_ctx* c = connect_or_die();
  std::string buf(kReadLen, '\0');
  int64_t lines = 0;
  const auto timed = [&](const rules& r) {
    const auto t0 = clk::now();
    lines = list_ours(c, r, buf);
    return seconds_since(t0);
  };
  qv_bench::compare(state,
                    {.what = "listing with rules, time vs without",
                     .target = 1.1,
                     .rounds = 5,
                     .as_time = true,
                     .warm_up = true},
                    qv_bench::side{"rules", [&] { return timed(kRules); }},
                    qv_bench::side{"none", [&] { return timed(kNoRules); }});
  (void)qvsd_cli_exit(c);
  state.counters["entries"] = static_cast<double>(lines);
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

BENCHMARK(BM_ListVsSshFind)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRules)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratios() {
  if (g_fig.count("rss now") == 0) return;
  std::printf("daemon resident memory: %.1f MiB now, %.1f MiB peak (VmHWM) after the walks\n",
              g_fig["rss now"] / 1048576, g_fig["rss peak"] / 1048576);
}

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_daemon<world>(argc, argv, qvsd_cli_init, print_ratios);
}
