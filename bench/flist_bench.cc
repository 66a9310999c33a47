// Fetching a documentation tree (QV_BENCH_TREE, /usr/share/doc unless set) into a fresh local
// directory, each run interleaved with its peers in the same process: our file-list job through
// the client library (the tree's names from a local walk, the files read with the job's read
// command in batches while the next batch is already posted, written locally with their modes
// and times, links and directories made locally), against "rsync -a" from an rsync daemon of our
// own on loopback and "sftp get -r" through an SSH server of our own on loopback. Three rounds of
// ours, rsync and sftp in turn, the best of each; a table of ratios closes the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "libpal/libpal.h"
#include "libpal/string/str_conv_esc.h"
#include "libqvsd_cli/sd_cli_ctl.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

namespace {

using qv_bench::clk;
using qv_bench::seconds_since;

constexpr int32_t kJobBuf = 12 << 20;
constexpr int64_t kBatchBytes = 4 << 20;

struct entry {
  std::string rel;
  struct stat st;
  std::string target;  // links
};

std::vector<entry>* g_walk = nullptr;
std::string g_root;

int walk_one(const char* path, const struct stat* st, int type, FTW*) {
  entry e;
  e.rel = std::string(path).substr(g_root.size());
  if (!e.rel.empty() && e.rel[0] == '/') e.rel.erase(0, 1);
  e.st = *st;
  if (type == FTW_SL) {
    char t[4096];
    const ssize_t n = readlink(path, t, sizeof t - 1);
    e.target.assign(t, n > 0 ? static_cast<size_t>(n) : 0);
  }
  g_walk->push_back(std::move(e));
  return 0;
}

std::vector<entry> walk(const std::string& root) {
  std::vector<entry> out;
  g_walk = &out;
  g_root = root;
  (void)nftw(root.c_str(), walk_one, 64, FTW_PHYS);
  g_walk = nullptr;
  return out;
}

struct world : qv_bench::daemon_world {
  std::string tree = "/usr/share/doc";
  int64_t bytes = 0;
  int files = 0;
  int rsync_port = 0;
  std::unique_ptr<qv_test::program> rsyncd;

  world() {
    const char* t = std::getenv("QV_BENCH_TREE");
    if (t != nullptr && *t != 0) tree = t;
    for (const entry& e : walk(tree)) {
      if (S_ISREG(e.st.st_mode)) {
        bytes += e.st.st_size;
        files++;
      }
    }
    start_qvsd();
    start_sshd();
    start_rsyncd();
  }

  void start_rsyncd() {
    rsync_port = qv_test::free_port();
    const std::string conf = dir.sub("rsyncd.conf");
    if (!qv_test::write_file(conf, "address = 127.0.0.1\nport = " + std::to_string(rsync_port) +
                                       "\nuse chroot = no\npid file = " + dir.sub("rsyncd.pid") +
                                       "\n[tree]\npath = " + tree + "\nread only = yes\n")) {
      die("rsyncd.conf");
    }
    rsyncd = std::make_unique<qv_test::program>(
        std::vector<std::string>{"/usr/bin/rsync", "--daemon", "--no-detach", "--config=" + conf},
        dir.sub("rsyncd.out"));
    for (int i = 0; i < 500 && !qv_test::port_listens(rsync_port); ++i) usleep(10000);
    if (!qv_test::port_listens(rsync_port)) die("rsync daemon did not start");
  }

  std::string url() const { return base() + "/?read_timeout=60&pack=none"; }
  // A fresh destination.
  std::string fresh(const char* name) {
    const std::string d = dir.sub(name);
    (void)qv_bench::run_tool({"rm", "-rf", d.c_str()});
    return d;
  }
};

world& w() { return qv_bench::the_world<world>(); }

std::map<std::string, double> g_fig;

void set_times(const std::string& p, const struct stat& st) {
  const timespec ts[2] = {st.st_atim, st.st_mtim};
  (void)utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// One fetch of the tree into dst through the job; the bytes written.
int64_t fetch_ours(qvsd_cli_ctx* c, const std::string& dst, std::vector<char>& buf) {
  const std::vector<entry> all = walk(w().tree);
  std::vector<const entry*> files;
  for (const entry& e : all) {
    const std::string p = e.rel.empty() ? dst : dst + "/" + e.rel;
    if (S_ISDIR(e.st.st_mode)) {
      if (mkdir(p.c_str(), e.st.st_mode & 07777) != 0) w().die("mkdir " + p);
    } else if (S_ISLNK(e.st.st_mode)) {
      if (symlink(e.target.c_str(), p.c_str()) != 0) w().die("symlink " + p);
    } else if (S_ISREG(e.st.st_mode)) {
      files.push_back(&e);
    }
  }
  // Batches of names, the next posted before the results of the one before are read.
  std::vector<std::vector<const entry*>> batches(1);
  int64_t in_batch = 0;
  for (const entry* e : files) {
    if (!batches.back().empty() && in_batch + e->st.st_size > kBatchBytes) {
      batches.emplace_back();
      in_batch = 0;
    }
    batches.back().push_back(e);
    in_batch += e->st.st_size;
  }
  const auto post = [&](const std::vector<const entry*>& b) {
    std::string list;
    char esc[8192];
    for (const entry* e : b) {
      str_escape_tab_buf(e->rel.c_str(), esc, sizeof esc);
      list += std::string(esc) + "\t" + std::to_string(e->st.st_size) + "\n";
    }
    list.pop_back();
    if (cli_mfile_add_list(c, 10133, w().tree.c_str(), list.c_str()) != 0) w().die("post");
  };
  int64_t written = 0;
  post(batches[0]);
  for (size_t k = 0; k < batches.size(); k++) {
    if (k + 1 < batches.size()) post(batches[k + 1]);
    size_t done = 0;
    while (done < batches[k].size()) {
      const int n = qvsd_cli_mfile_get_list_ret(c, buf.data(), static_cast<int>(buf.size()), "");
      if (n <= 0) w().die("no results");
      size_t off = 0;
      while (off + 4 <= static_cast<size_t>(n)) {
        const auto* p = reinterpret_cast<const uint8_t*>(buf.data() + off);
        const uint32_t head = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | p[3];
        const uint32_t len = head & 0x3fffffff;
        if ((head & 0xc0000000u) != 0) w().die("read error " + batches[k][done]->rel);
        const entry* e = batches[k][done++];
        const std::string path = dst + "/" + e->rel;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                              e->st.st_mode & 07777);
        if (fd < 0 || ::write(fd, p + 4, len) != static_cast<ssize_t>(len)) w().die("write");
        ::close(fd);
        set_times(path, e->st);
        written += len;
        off += 4 + len;
      }
    }
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (S_ISDIR(it->st.st_mode)) set_times(it->rel.empty() ? dst : dst + "/" + it->rel, it->st);
  }
  return written;
}

double fetch_rsync() {
  const std::string dst = w().fresh("rsync");
  return w().run_timed(
      {"rsync", "-a", "rsync://127.0.0.1:" + std::to_string(w().rsync_port) + "/tree/", dst + "/"});
}

double fetch_sftp() {
  const std::string dst = w().fresh("sftp");
  const std::string batch = w().ssh_dir + "/get_batch";
  if (!qv_test::write_file(batch, "get -r " + w().tree + " " + dst + "\n")) w().die("batch");
  return w().run_timed(w().sftp_argv(batch));
}

// Each round fetches with ours, then rsync, then sftp; the best of each over the rounds.
void BM_Fetch(benchmark::State& state) {
  pl_errp err{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(w().url().c_str(), &err);
  if (c == nullptr) w().die(std::string("connect: ") + err.msg);
  qvsd_cli_mfile_opt o{kJobBuf, 60000, 1, {0xffffffffu, 0xffffffffu, 0644, 0755}};
  if (qvsd_cli_mfile_open(c, &o) != 0) w().die("mfile open");
  std::vector<char> buf(kJobBuf + 4096);
  double ours = 1e9, rsync = 1e9, sftp = 1e9;
  for (auto _ : state) {
    const std::string dst = w().fresh("ours");
    const auto t0 = clk::now();
    const int64_t n = fetch_ours(c, dst, buf);
    const double t = seconds_since(t0);
    if (n != w().bytes) w().die("short fetch");
    ours = std::min(ours, t);
    state.SetIterationTime(t);
    rsync = std::min(rsync, fetch_rsync());
    sftp = std::min(sftp, fetch_sftp());
  }
  (void)qvsd_cli_mfile_close(c);
  (void)qvsd_cli_exit(c);
  g_fig["ours"] = ours;
  g_fig["rsync"] = rsync;
  g_fig["sftp"] = sftp;
}

BENCHMARK(BM_Fetch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratios() {
  struct row {
    const char* what;
    const char* peer;
    double target;
  };
  const row rows[] = {{"fetch s, file-list job vs rsync -a (daemon)", "rsync", 2.0},
                      {"fetch s, file-list job vs sftp get -r", "sftp", 1.0}};
  std::printf("\n%d files, %.1f MiB\n", w().files, static_cast<double>(w().bytes) / (1 << 20));
  std::printf("%-46s %10s %10s %8s %8s\n", "figure", "ours", "peer", "ratio", "target");
  for (const row& r : rows) {
    const double ours = g_fig["ours"], peer = g_fig[r.peer];
    if (ours <= 0 || peer <= 0) continue;
    const double ratio = ours / peer;
    std::printf("%-46s %10.3f %10.3f %7.2fx <=%.2fx %s\n", r.what, ours, peer, ratio, r.target,
                ratio <= r.target ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_daemon<world>(argc, argv, qvsd_cli_init, print_ratios);
}
