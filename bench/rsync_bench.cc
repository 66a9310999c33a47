// Delta transfer against rdiff in the same run: on a basis of QV_BENCH_FILE_MIB MiB (1024 unless
// set) and a new version with 1,024 scattered 10 KiB changes, the signature (block 2048, strong
// sum 32), delta and patch jobs of librsync2 against `rdiff signature`, `rdiff delta` and
// `rdiff patch`, both as whole processes (this program run as our side, bench_self.h), taking
// turns over rounds (bench_rounds.h); the jobs write their output to a file as rdiff does. The
// inputs of the delta and the patch (rdiff's signature and delta) are made once with the run's
// data, so that each row runs alone. The delta's bytes must equal rdiff's and both patches must
// rebuild the new version. Then a whole remote update against a daemon on loopback, driven by
// the independent peer (bench/rsync_remote_update.py): the host's signature read over the wire,
// the delta made by rdiff on the client, pushed and applied by the patch job.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "daemon/qvsd_instance.h"
#include "libpal/libpal.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_fs.h"
#include "librsync2/librsync2.h"
#include "support/fs_fixture.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr uint32_t kBs = 1u << 20;
constexpr int kRounds = 5;

double since(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "rsync_bench: %s\n", why.c_str());
  std::exit(1);
}

bool run(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return qv_bench::run_tool(argv);
}

// A whole file, read in large pieces.
std::string slurp(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  out.resize(size > 0 ? static_cast<size_t>(size) : 0);
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  return out;
}

struct world {
  qv_test::temp_dir dir;
  std::string basis, next;
  world() {
    if (!qv_bench::make_cached_file("qv_rsync_bench_", &basis)) die("cannot write " + basis);
    // The new version: 1,024 changes of 10 KiB at scattered places.
    next = dir.sub("next");
    if (!run({"cp", basis, next})) die("cp");
    const int fd = ::open(next.c_str(), O_WRONLY | O_CLOEXEC);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::mt19937_64 rng(7);
    std::vector<char> change(10240);
    for (int i = 0; i < 1024; ++i) {
      for (auto& c : change) c = static_cast<char>(rng());
      const off_t off = static_cast<off_t>(rng() % static_cast<uint64_t>(size - 10240));
      if (::pwrite(fd, change.data(), change.size(), off) != 10240) die("pwrite");
    }
    ::close(fd);
    // Both inputs of the reference in the page cache as well.
    (void)slurp(next).size();
    // The inputs of the delta and patch rows.
    if (!run({"rdiff", "-f", "-b", "2048", "-S", "32", "signature", basis, sub("ref.sig")}) ||
        !run({"rdiff", "-f", "delta", sub("ref.sig"), next, sub("ref.delta")})) {
      die("rdiff");
    }
  }
  ~world() { ::unlink(basis.c_str()); }
  std::string sub(const char* name) const { return dir.sub(name); }
};

world* g_world = nullptr;

int out_fd(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Drains a job's reader into a file: false on a failure of the job.
template <class Read>
bool drain(Read read, const std::string& out) {
  std::vector<char> buf(kBs);
  const int fd = out_fd(out);
  bool ok = fd >= 0;
  for (;;) {
    const int64_t n = read(buf.data(), buf.size());
    if (n == -52) {  // nothing yet: a client would ask again after a round trip
      ::usleep(200);
      continue;
    }
    if (n <= 0) {
      ok = ok && n == 0;
      break;
    }
    ok = ok && ::write(fd, buf.data(), static_cast<size_t>(n)) == n;
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

// Feeds bytes to a job's writer in pieces of kBs bytes, then the end.
template <class Write>
bool feed(Write write, const std::string& data) {
  for (size_t off = 0; off < data.size(); off += kBs) {
    const size_t n = std::min<size_t>(kBs, data.size() - off);
    if (write(data.data() + off, n) < 0) return false;
  }
  return write(nullptr, 0) == 0;
}

rsync2_ctx* bundle() {
  rsync2_param p{};
  p.strong_len = 32;
  p.bs = kBs;
  return rsync2_init(&p);
}

os_file* open_ro(const std::string& path) {
  return os_file_open(path.c_str(), OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL);
}

bool ours_signature(const std::string& in, const std::string& out) {
  rsync2_ctx* c = bundle();
  bool ok = c != nullptr && rsync_sig_open(c->sig, open_ro(in), 2048) == 0 &&
            drain([c](void* b, size_t n) { return rsync_sig_read(c->sig, b, n); }, out) &&
            rsync_sig_close(c->sig) == 0;
  rsync2_exit(c);
  return ok;
}

// sig and delta are the bytes themselves: a client sends them from memory, so they are read
// before the clock starts.
bool ours_delta(const std::string& sig, const std::string& in, const std::string& out) {
  rsync2_ctx* c = bundle();
  bool ok = c != nullptr && rsync_delta_open(c->delta, open_ro(in)) == 0 &&
            feed([c](const void* d, size_t n) { return rsync_delta_write(c->delta, d, n); },
                 sig) &&
            drain([c](void* b, size_t n) { return rsync_delta_read(c->delta, b, n); }, out) &&
            rsync_delta_close(c->delta) == 0;
  rsync2_exit(c);
  return ok;
}

bool ours_patch(const std::string& base, const std::string& delta, const std::string& out) {
  rsync2_ctx* c = bundle();
  char temp_path[4200];
  os_file* temp = os_file_open_temp(out.c_str(), temp_path, sizeof temp_path);
  bool ok = c != nullptr && temp != nullptr &&
            rsync_patch_open(c->patch, open_ro(base), temp, out.c_str(), temp_path) == 0 &&
            feed([c](const void* d, size_t n) { return static_cast<int64_t>(
                                                    rsync_patch_write(c->patch, d, n)); },
                 delta) &&
            rsync_patch_close(c->patch, nullptr) == 0;
  rsync2_exit(c);
  return ok;
}

// Sides run as processes of their own: "sig IN OUT", "delta SIG IN OUT", "patch BASE DELTA OUT".
int side_sig(const std::vector<std::string>& a) {
  return a.size() == 2 && ours_signature(a[0], a[1]) ? 0 : 1;
}
int side_delta(const std::vector<std::string>& a) {
  return a.size() == 3 && ours_delta(slurp(a[0]), a[1], a[2]) ? 0 : 1;
}
int side_patch(const std::vector<std::string>& a) {
  return a.size() == 3 && ours_patch(a[0], slurp(a[1]), a[2]) ? 0 : 1;
}
const qv_bench::self_side reg_sig{"sig", side_sig};
const qv_bench::self_side reg_delta{"delta", side_delta};
const qv_bench::self_side reg_patch{"patch", side_patch};

// Our side and rdiff as whole processes, taking turns over the rounds. Before each run its
// output file is removed and the file system synced (outside the time), so that each side
// writes a new file and neither pays for the other's dirty pages.
void pair(benchmark::State& st, const char* what, const std::string& ours_out,
          const std::vector<std::string>& ours, const std::string& ref_out,
          const std::vector<std::string>& ref) {
  const auto timed = [&](const std::string& out, const std::vector<std::string>& args) {
    ::unlink(out.c_str());
    ::sync();
    const double s = qv_bench::timed_process(args);
    if (s < 0) die(args[0] + " failed");
    return s;
  };
  qv_bench::compare(st, {.what = what, .rounds = kRounds},
                    qv_bench::side{"ours", [&] { return timed(ours_out, ours); }},
                    qv_bench::side{"rdiff", [&] { return timed(ref_out, ref); }});
}

void BM_Signature(benchmark::State& st) {
  const world& w = *g_world;
  pair(st, "signature as a whole process vs rdiff", w.sub("ours.sig"),
       qv_bench::self_argv("sig", {w.basis, w.sub("ours.sig")}), w.sub("rdiff.sig"),
       {"rdiff", "-f", "-b", "2048", "-S", "32", "signature", w.basis, w.sub("rdiff.sig")});
  if (slurp(w.sub("ours.sig")) != slurp(w.sub("rdiff.sig"))) st.SkipWithError("signatures differ");
}
BENCHMARK(BM_Signature)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Delta(benchmark::State& st) {
  const world& w = *g_world;
  pair(st, "delta as a whole process vs rdiff", w.sub("ours.delta"),
       qv_bench::self_argv("delta", {w.sub("ref.sig"), w.next, w.sub("ours.delta")}),
       w.sub("rdiff.delta"), {"rdiff", "-f", "delta", w.sub("ref.sig"), w.next, w.sub("rdiff.delta")});
  const std::string a = slurp(w.sub("ours.delta"));
  if (a != slurp(w.sub("rdiff.delta"))) st.SkipWithError("deltas differ");
  st.counters["delta_MiB"] = static_cast<double>(a.size()) / (1 << 20);
}
BENCHMARK(BM_Delta)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Patch(benchmark::State& st) {
  const world& w = *g_world;
  pair(st, "patch as a whole process vs rdiff", w.sub("ours.out"),
       qv_bench::self_argv("patch", {w.basis, w.sub("ref.delta"), w.sub("ours.out")}),
       w.sub("rdiff.out"), {"rdiff", "-f", "patch", w.basis, w.sub("ref.delta"), w.sub("rdiff.out")});
  const std::string want = slurp(w.next);
  if (slurp(w.sub("ours.out")) != want || slurp(w.sub("rdiff.out")) != want) {
    st.SkipWithError("a patch did not rebuild the new version");
  }
}
BENCHMARK(BM_Patch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The whole update of a host file over loopback: the median of kRounds, each on a fresh copy of
// the basis on the host.
void BM_RemoteUpdate(benchmark::State& st) {
  const world& w = *g_world;
  const std::string crt = w.sub("qvsd.crt"), key = w.sub("qvsd.key");
  if (!run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=qvsd-bench"})) {
    st.SkipWithError("openssl");
    return;
  }
  const int port = qv_test::free_port();
  qv_test::instance srv(crt, key, port, 0, {}, "", "warn");
  if (!srv.wait_ready()) {
    st.SkipWithError("qvsd did not start");
    return;
  }
  const char* src = std::getenv("QV_SOURCE_DIR");
  const std::string script =
      std::string(src != nullptr ? src : QV_BENCH_SOURCE_DIR) + "/bench/rsync_remote_update.py";
  const std::string host = w.sub("host");
  std::vector<double> secs;
  for (auto _ : st) {
    for (int r = 0; r < qv_bench::compare_rounds(kRounds); ++r) {
      if (!run({"cp", w.basis, host})) {
        st.SkipWithError("cp");
        return;
      }
      const auto t0 = clk::now();
      if (!run({"python3", script, "127.0.0.1", std::to_string(port), qv_test::kUser,
                qv_test::kPasswd, host, w.next, w.sub("remote")})) {
        st.SkipWithError("the remote update failed");
        return;
      }
      secs.push_back(since(t0));
    }
  }
  if (slurp(host) != slurp(w.next)) st.SkipWithError("the host file is not the new version");
  st.counters["update_s"] = qv_bench::median(secs);
  st.counters["update_s_lo"] = *std::min_element(secs.begin(), secs.end());
  st.counters["update_s_hi"] = *std::max_element(secs.begin(), secs.end());
  st.counters["load"] = qv_bench::load_now();
  (void)srv.stop();
}
BENCHMARK(BM_RemoteUpdate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (const int side = qv_bench::run_side_if_asked(argc, argv); side >= 0) return side;
  qv_bench::controlled_env();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)pl_init();
  // The daemon of this build, as the daemon tests start it.
  setenv("QV_BINARY_DIR", QV_BENCH_BINARY_DIR, 0);
  world w;
  g_world = &w;
  benchmark::RunSpecifiedBenchmarks();
  qv_bench::print_figure_table();
  benchmark::Shutdown();
  g_world = nullptr;
  return 0;
}
