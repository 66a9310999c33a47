// Fetching a documentation tree (QV_BENCH_TREE, /usr/share/doc unless set) into a fresh local
// directory, every side as a whole process taking turns over rounds (bench_rounds.h): our
// file-list job through the client library (this program run as our side, bench_self.h: connect
// and log in, the tree's names from a local walk, the files read with the job's read command in
// batches while the next batch is already posted, written locally with their modes and times,
// links and directories made locally), against "rsync -a" from an rsync daemon of our own on
// loopback and "sftp get -r" through an SSH server of our own on loopback.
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

void set_times(const std::string& p, const struct stat& st) {
  const timespec ts[2] = {st.st_atim, st.st_mtim};
  (void)utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// One fetch of tree into dst through the job; the bytes written. A failure ends the process.
int64_t fetch_ours(qvsd_cli_ctx* c, const std::string& tree, const std::string& dst,
                   std::vector<char>& buf) {
  using qv_bench::die;
  const std::vector<entry> all = walk(tree);
  std::vector<const entry*> files;
  for (const entry& e : all) {
    const std::string p = e.rel.empty() ? dst : dst + "/" + e.rel;
    if (S_ISDIR(e.st.st_mode)) {
      if (mkdir(p.c_str(), e.st.st_mode & 07777) != 0) die("mkdir " + p);
    } else if (S_ISLNK(e.st.st_mode)) {
      if (symlink(e.target.c_str(), p.c_str()) != 0) die("symlink " + p);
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
    if (cli_mfile_add_list(c, 10133, tree.c_str(), list.c_str()) != 0) die("post");
  };
  int64_t written = 0;
  post(batches[0]);
  for (size_t k = 0; k < batches.size(); k++) {
    if (k + 1 < batches.size()) post(batches[k + 1]);
    size_t done = 0;
    while (done < batches[k].size()) {
      const int n = qvsd_cli_mfile_get_list_ret(c, buf.data(), static_cast<int>(buf.size()), "");
      if (n <= 0) die("no results");
      size_t off = 0;
      while (off + 4 <= static_cast<size_t>(n)) {
        const auto* p = reinterpret_cast<const uint8_t*>(buf.data() + off);
        const uint32_t head = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                              (uint32_t{p[2]} << 8) | p[3];
        const uint32_t len = head & 0x3fffffff;
        if ((head & 0xc0000000u) != 0) die("read error " + batches[k][done]->rel);
        const entry* e = batches[k][done++];
        const std::string path = dst + "/" + e->rel;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                              e->st.st_mode & 07777);
        if (fd < 0 || ::write(fd, p + 4, len) != static_cast<ssize_t>(len)) die("write");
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

// Our side as a process of its own: "fetch URL TREE DST".
int side_fetch(const std::vector<std::string>& a) {
  if (a.size() != 3) return 1;
  pl_errp err{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(a[0].c_str(), &err);
  if (c == nullptr) return 1;
  qvsd_cli_mfile_opt o{kJobBuf, 60000, 1, {0xffffffffu, 0xffffffffu, 0644, 0755}};
  if (qvsd_cli_mfile_open(c, &o) != 0) return 1;
  std::vector<char> buf(kJobBuf + 4096);
  const int64_t n = fetch_ours(c, a[1], a[2], buf);
  (void)qvsd_cli_mfile_close(c);
  (void)qvsd_cli_exit(c);
  return n >= 0 ? 0 : 1;
}
const qv_bench::self_side reg_fetch{"fetch", side_fetch};

double fetch_process() {
  const std::string dst = w().fresh("ours");
  const double s = w().run_timed(qv_bench::self_argv("fetch", {w().url(), w().tree, dst}));
  int64_t bytes = 0;
  for (const entry& e : walk(dst)) {
    if (S_ISREG(e.st.st_mode)) bytes += e.st.st_size;
  }
  if (bytes != w().bytes) w().die("short fetch");
  return s;
}

void BM_Fetch(benchmark::State& state) {
  qv_bench::compare(state, {.what = "fetching a tree as a whole process, time vs", .rounds = 3,
                            .as_time = true},
                    {qv_bench::side{"ours", fetch_process},
                     qv_bench::side{"rsync", fetch_rsync, 2.0},
                     qv_bench::side{"sftp", fetch_sftp, 1.0}});
  qv_bench::append_label(state, std::to_string(w().files) + " files, " +
                 std::to_string(w().bytes >> 20) + " MiB");
}
BENCHMARK(BM_Fetch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_daemon<world>(argc, argv, qvsd_cli_init, nullptr);
}
