// What the benchmarks against this build's daemon share: the run's world (a temporary directory,
// the daemon on a free loopback port, on request a cached file, a TLS key pair and an SSH server
// of the benchmark's own on loopback), made once before the first measurement and removed after
// the last, and their main. A benchmark derives its world from daemon_world and adds its data.
#pragma once

#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "daemon/qvsd_instance.h"
#include "daemon/qvsd_program.h"
#include "libpal/libpal.h"
#include "support/fs_fixture.h"

namespace qv_bench {

struct daemon_world {
  qv_test::temp_dir dir;
  std::string file;      // a file of the benchmark's (make_file), removed at the end and by die()
  int64_t size = 0;      // the size of the file make_file wrote
  std::string crt, key;  // the daemon's TLS pair (make_tls_pair), empty without one
  int qvp = 0, qvps = 0;
  std::unique_ptr<qv_test::instance> qvsd;
  // The SSH server (start_sshd): its directory and configuration, the client's key, the user.
  std::string ssh_dir, ssh_conf, client_key, user;
  int ssh_port = 0;
  std::unique_ptr<qv_test::program> sshd;
  bool sshd_home = false;  // its sessions see the run's home, not the account's

  daemon_world() = default;
  ~daemon_world() {
    sshd.reset();
    if (qvsd != nullptr) (void)qvsd->stop();
    if (!file.empty()) ::unlink(file.c_str());
  }
  daemon_world(const daemon_world&) = delete;
  daemon_world& operator=(const daemon_world&) = delete;

  // Ends the run at once (the daemon and the SSH server die with it).
  [[noreturn]] void die(const std::string& why) {
    say_failure(why);
    if (!file.empty()) ::unlink(file.c_str());
    std::_Exit(1);
  }

  // A file of QV_BENCH_FILE_MIB MiB (default_mib unless set) of random bytes in the page cache
  // (make_cached_file).
  void make_file(const char* stem, size_t default_mib) {
    size = static_cast<int64_t>(file_mib(default_mib)) << 20;
    if (!make_cached_file(stem, &file, static_cast<size_t>(size >> 20)))
      die("cannot write the test file " + file);
  }

  // A self-signed EC certificate and its key for the daemon.
  void make_tls_pair() {
    crt = dir.sub("qvsd.crt");
    key = dir.sub("qvsd.key");
    if (!run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.c_str(), "-out",
                   crt.c_str(), "-days", "2", "-subj", "/CN=qvsd-bench"})) {
      die("openssl req failed");
    }
  }

  // Starts the daemon with the TLS pair made so far and the [qvsd] lines conf on a free plain
  // port, and on a free TLS port too when tls_port; returns once it listens.
  void start_qvsd(bool tls_port = false, const std::string& conf = "read_timeout=60\n") {
    qvp = qv_test::free_port();
    if (tls_port) qvps = qv_test::free_port();
    qvsd = std::make_unique<qv_test::instance>(crt, key, qvp, qvps, std::vector<std::string>{},
                                               conf, "warn");
    if (!qvsd->wait_ready()) die("qvsd did not start:\n" + qvsd->output());
  }

  // "qvp://USER:PASSWORD@127.0.0.1:PORT" of the daemon's plain port, or of its TLS port.
  std::string base(bool tls = false) const {
    return std::string(tls ? "qvps" : "qvp") + "://" + qv_test::kUser + ":" + qv_test::kPasswd +
           "@127.0.0.1:" + std::to_string(tls ? qvps : qvp);
  }

  // An SSH server on a free loopback port: a generated host key, a generated client key as the
  // only authorized key, the built-in file-transfer subsystem; the current user logs in. Its
  // sessions start the account's shell in the run's home (with_bench_home), so that no start-up
  // file of the host account runs in a measured command; sshd_home says whether they do.
  void start_sshd() {
    ssh_dir = dir.sub("ssh");
    if (mkdir(ssh_dir.c_str(), 0700) != 0) die("mkdir ssh");
    const std::string host_key = ssh_dir + "/host_key";
    client_key = ssh_dir + "/client_key";
    for (const std::string* k : {&host_key, static_cast<const std::string*>(&client_key)}) {
      if (!run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k->c_str()}))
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
    sshd = start_server(with_bench_home({"/usr/sbin/sshd", "-D", "-e", "-f", ssh_conf}, &sshd_home),
                        "sshd", ssh_port);
    if (!sshd_home) say_failure("not root: the SSH sessions read the account's own start-up files");
  }

  // An outside server that lives as long as the object (killed and reaped with it), once it
  // listens on port; its output goes to NAME.out in the run's directory.
  std::unique_ptr<qv_test::program> start_server(const std::vector<std::string>& args,
                                                 const std::string& name, int port) {
    const std::string out = dir.sub(name + ".out");
    auto p = std::make_unique<qv_test::program>(args, out);
    for (int i = 0; i < 500 && !qv_test::port_listens(port); ++i) usleep(10000);
    if (!qv_test::port_listens(port)) die(name + " did not start: " + qv_test::read_file(out));
    return p;
  }

  // The options of ssh and sftp for the server: the client key only, no questions, no host
  // key kept.
  std::vector<std::string> ssh_opts() const {
    return {"-i", client_key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
            "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
            "LogLevel=ERROR"};
  }
  // "ssh -p PORT OPTIONS USER@127.0.0.1 REMOTE..." against the server.
  std::vector<std::string> ssh_argv(const std::vector<std::string>& remote) const {
    std::vector<std::string> args = {"ssh", "-p", std::to_string(ssh_port)};
    for (const std::string& o : ssh_opts()) args.push_back(o);
    args.push_back(user + "@127.0.0.1");
    args.insert(args.end(), remote.begin(), remote.end());
    return args;
  }
  // "sftp -q -b BATCH -P PORT OPTIONS USER@127.0.0.1": the batch file's commands on the server.
  std::vector<std::string> sftp_argv(const std::string& batch) const {
    std::vector<std::string> args = {"sftp", "-q", "-b", batch, "-P", std::to_string(ssh_port)};
    for (const std::string& o : ssh_opts()) args.push_back(o);
    args.push_back(user + "@127.0.0.1");
    return args;
  }

  // Runs args as a whole process (timed_process, its output in *out when given) and returns
  // the seconds it took; a failure ends the run.
  double run_timed(const std::vector<std::string>& args, std::string* out = nullptr) {
    const double secs = timed_process(args, out);
    if (secs < 0) die(args[0] + " failed");
    return secs;
  }
};

// The run's world of the benchmark's type, made on first use and removed by main_with_daemon.
template <class World>
std::unique_ptr<World>& world_slot() {
  static std::unique_ptr<World> slot;
  return slot;
}
template <class World>
World& the_world() {
  std::unique_ptr<World>& slot = world_slot<World>();
  if (slot == nullptr) slot = std::make_unique<World>();
  return *slot;
}

// Google Benchmark's main for a daemon benchmark: in the controlled environment (bench_env.h),
// the platform library started, then init (the client modules; non-zero ends the run), this
// build's daemon named, the world made before the first measurement, report (the table of
// ratios; may be NULL) and the table of compared rows after the last, the world removed at the
// end. display, when given, takes the place of the console reporter. Started as one of our
// sides (bench_self.h), the program runs that side after init instead.
template <class World>
int main_with_daemon(int argc, char** argv, int (*init)(), void (*report)(),
                     benchmark::BenchmarkReporter* display = nullptr) {
  if (const int side = run_side_if_asked(argc, argv, init); side >= 0) return side;
  controlled_env();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)pl_init();
  if (init != nullptr && init() != 0) return 1;
  (void)setenv("QV_BINARY_DIR", QV_BENCH_BINARY_DIR, 0);
  (void)the_world<World>();
  benchmark::RunSpecifiedBenchmarks(display);
  if (report != nullptr) report();
  print_figure_table();
  benchmark::Shutdown();
  world_slot<World>().reset();
  return 0;
}

}  // namespace qv_bench
