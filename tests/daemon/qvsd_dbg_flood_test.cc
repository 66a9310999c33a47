// "-e" against the TCP debug shell of a started qvsd while a local account floods the shell with
// connects that it closes at once, each of which the shell refuses: the flood keeps the shell's
// listener queue busy, so that root's connection may wait in it or find its far end still being
// made, and "-e" is still served each time within its own bound.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "daemon/qvsd_program.h"
#include "support/free_port.h"
#include "support/fs_fixture.h"
#include "support/wait_until.h"

namespace qvsd_dbg_flood {

using qv_test::program;
using qv_test::qvsd_path;
using qv_test::run_result;

// Processes that connect to 127.0.0.1:port and close each connection at once, as fast as they
// go, as uid 65534 when the test runs as root (else as the test's own user: the shell refuses a
// closed connection whoever made it), until they are stopped. They run at the lowest priority, so
// that on a busy machine the flood takes the time the daemon leaves rather than the daemon's.
class flood {
 public:
  flood(int port, int procs) {
    // The count is shared with the flooding processes.
    void* m =
        mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    connects_ = static_cast<long*>(m);
    const pid_t parent = getpid();
    for (int i = 0; i < procs; ++i) {
      const pid_t pid = fork();
      if (pid == 0) run(parent, port);
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~flood() {
    stop();
    if (connects_ != nullptr) (void)munmap(connects_, sizeof(*connects_));
  }
  flood(const flood&) = delete;
  flood& operator=(const flood&) = delete;

  void stop() {
    for (const pid_t p : pids_) (void)kill(p, SIGKILL);
    for (const pid_t p : pids_) (void)waitpid(p, nullptr, 0);
    pids_.clear();
  }
  bool started() const { return connects_ != nullptr && !pids_.empty(); }
  long connects() const {
    return connects_ != nullptr ? std::atomic_ref<long>(*connects_).load() : 0;
  }

 private:
  [[noreturn]] void run(pid_t parent, int port) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    (void)setpriority(PRIO_PROCESS, 0, 19);
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(2);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) continue;
      if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) {
        std::atomic_ref<long>(*connects_).fetch_add(1);
      }
      close(s);
    }
  }

  long* connects_ = nullptr;
  std::vector<pid_t> pids_;
};

// Root's (or this user's) "-e" is served each time while four processes of a local account flood
// the shell; the daemon refuses the flood and keeps running.
TEST(QvsdDebugFlood, RootsClientIsServedUnderAConnectFlood) {
  qv_test::temp_dir t;
  const int port = qv_test::free_port();
  ASSERT_GT(port, 0);
  const std::string ini = t.sub("qvsd.ini");
  const std::string log = t.sub("qvsd.log");
  ASSERT_TRUE(qv_test::write_file(
      ini, "[qvsd]\nqvp_server_port=0\nqvps_server_port=0\n[debug]\nshell_server_port=" +
               std::to_string(port) + "\n"));
  // Error lines only: the shell logs each refused connect as a warning.
  program daemon({qvsd_path(), "-q", "-c", ini, "-o", log, "-l", "err", "-s", "http_server_port=0"},
                 t.sub("console.txt"));
  const auto client = [&] {
    program c({qvsd_path(), "-q", "-c", ini, "-e", "echo served"});
    return c.finish();
  };
  run_result r;
  ASSERT_TRUE(qv_test::wait_until([&] { return (r = client()).exit_code == 0; },
                                  qv_test::kWaitLimit, std::chrono::milliseconds(50)))
      << r.err << qv_test::read_file(log);

  flood f(port, 4);
  ASSERT_TRUE(f.started());
  QV_ASSERT_EVENTUALLY(f.connects() > 1000);
  // Ten runs at least, and on until the flood has connected during them: on a busy machine
  // its threads may not have run while the first ten did.
  constexpr int kRuns = 10;
  int served = 0, runs = 0;
  std::string why;
  const long before = f.connects();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns || (f.connects() == before &&
                                std::chrono::steady_clock::now() - start < qv_test::kWaitLimit);
       ++i) {
    runs++;
    r = client();
    if (r.exit_code == 0 && r.out == "served\n") {
      served++;
    } else {
      why += "run " + std::to_string(i) + ": exit " + std::to_string(r.exit_code) + ", " + r.err;
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long flooded = f.connects() - before;
  f.stop();
  EXPECT_EQ(runs, served) << why << "\nwhile the flood made " << flooded << " connects in " << secs
                           << " s";
  EXPECT_GT(flooded, 0);
  EXPECT_EQ(0, kill(daemon.pid(), 0)) << "still running";
  ASSERT_EQ(0, kill(daemon.pid(), SIGTERM));
  EXPECT_EQ(0, daemon.finish().exit_code) << qv_test::read_file(log);
}

}  // namespace qvsd_dbg_flood
