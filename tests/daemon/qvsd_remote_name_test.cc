// The machine of a remote storage where its servers run in network namespaces of this kernel
// ("ip netns", root only; skipped with the reason elsewhere and under the emulator): each
// namespace has its own loopback and interfaces, and a relay in this program carries the daemon's
// connections into it. A member that failed through such a server stays failed for the daemon
// that failed it when the server starts again (also after interfaces were added to its
// namespace), when a server in another namespace serves it next and when the set names it
// locally; the servers answer the kernel's one boot id, and writers of one mirror through the
// local path and a server in a namespace, or through servers in two namespaces, are ordered
// together. Debian 12's kernel, booted in an emulated machine (support/md_vm.h), gives that one
// boot id in every kind of namespace too.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvsd_client_fixture.h"
#include "daemon/qvsd_remote_sets.h"
#include "libpal/os/os_host.h"
#include "libqvproto/qvp_proto.h"
#include "support/fs_fixture.h"
#include "support/md_vm.h"
#include "support/wait_until.h"

namespace qv_remote_name {

using qv_remote::differing;
using qv_remote::fill_fs;
using qv_remote::kRw;
using qv_remote::kSector;
using qv_remote::login_url;
using qv_remote::peer_field;
using qv_remote::piece;
using qv_remote::read_through;
using qv_remote::remote_url;
using qv_remote::run_routes;
using qv_remote::set_project;
using qv_test::cli_session;
using qv_test::random_bytes;
using qv_test::read_file;
using qv_test::write_file;

// iproute2's ip.
const char* ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "ip";
}

// A network namespace of its own for one test, its loopback up; deleted when the object goes,
// with the interfaces made in it. Its name is this program's and the object's alone, since test
// programs run at once. why() tells why it could not be made (empty when it was).
class netns {
 public:
  netns() {
    static std::atomic<int> made{0};
    name_ = "qvt" + std::to_string(getpid()) + "_" + std::to_string(made++);
    if (qv_test::emulator() != nullptr) {
      why_ = "network namespaces are not made under the emulator";
    } else if (geteuid() != 0) {
      why_ = "ip netns needs root";
    } else if (!ip({"netns", "add", name_})) {
      why_ = "ip netns add does not work here";
    } else {
      added_ = true;
      if (!run({ip_tool(), "link", "set", "lo", "up"}))
        why_ = "the namespace's loopback stays down";
    }
  }
  ~netns() {
    if (added_) (void)ip({"netns", "del", name_});
  }
  netns(const netns&) = delete;
  netns& operator=(const netns&) = delete;
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // The command line that runs args inside (with the namespace's own /sys).
  std::vector<std::string> inside(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {ip_tool(), "netns", "exec", name_};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Runs args inside; whether they exited with 0. out gets their output.
  bool run(const std::vector<std::string>& args, std::string* out = nullptr) const {
    int st = -1;
    const std::string o = qv_test::run_capture(inside(args), &st);
    if (out != nullptr) *out = o;
    return st == 0;
  }
  // Adds an interface inside: a dummy one, else a bridge without ports (both take a random
  // hardware address of their own).
  bool add_link(const std::string& name) const {
    return run({ip_tool(), "link", "add", name, "type", "dummy"}) ||
           run({ip_tool(), "link", "add", name, "type", "bridge"});
  }
  // The interfaces in the order "/sys/class/net" lists them inside (the directory's own order).
  std::vector<std::string> links() const {
    std::string out;
    std::vector<std::string> names;
    if (!run({"ls", "-f", "/sys/class/net"}, &out)) return names;
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find('\n', at);
      const std::string n = out.substr(at, end == std::string::npos ? end : end - at);
      if (!n.empty() && n != "." && n != "..") names.push_back(n);
      at = end == std::string::npos ? out.size() : end + 1;
    }
    return names;
  }
  // A connection to port on the namespace's loopback, from a socket that a thread made inside
  // it; -1 when there is none.
  int connect_in(int port) const {
    int fd = -1;
    std::thread maker([&] {
      const int ns = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      if (setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      close(ns);
    });
    maker.join();
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

 private:
  static bool ip(const std::vector<std::string>& args) {
    std::vector<std::string> all = {ip_tool()};
    all.insert(all.end(), args.begin(), args.end());
    int st = -1;
    (void)qv_test::run_capture(all, &st);
    return st == 0;
  }

  std::string name_, why_;
  bool added_ = false;
};

// The places of interfaces in "/sys/class/net" are the kernel's to choose, by a hash of the name
// and the namespace. The first interface of a namespace (the loopback aside) is added as the one
// of eight names that lists last, the others deleted again; a later one that lists ahead of it
// is found among a few names, each that lists behind deleted again. Whether it was added.
bool add_link_listed_last(const netns& ns, const std::string& prefix) {
  for (int i = 0; i < 8; i++) {
    if (!ns.add_link(prefix + std::to_string(i))) return false;
  }
  std::vector<std::string> added;
  for (const std::string& l : ns.links()) {
    if (l.rfind(prefix, 0) == 0) added.push_back(l);
  }
  if (added.size() != 8) return false;
  for (size_t i = 0; i + 1 < added.size(); i++) {
    if (!ns.run({ip_tool(), "link", "del", added[i]})) return false;
  }
  return true;
}

bool add_link_ahead(const netns& ns) {
  for (int i = 0; i < 16; i++) {
    const std::string name = "qvahead" + std::to_string(i);
    if (!ns.add_link(name)) return false;
    for (const std::string& l : ns.links()) {
      if (l == "lo") continue;
      if (l == name) return true;
      break;
    }
    if (!ns.run({ip_tool(), "link", "del", name})) return false;
  }
  return false;
}

// One qvsd inside a namespace, on a plain port of its loopback, with its own directory,
// configuration, log and console output; a child that dies with this program.
class ns_server {
 public:
  ns_server(const netns& ns, int port, const std::string& crt, const std::string& key)
      : ns_(ns), port_(port) {
    const std::string ini = dir_.sub("qvsd.ini");
    written_ = write_file(
        ini, "[qvsd]\nqvp_server_addr=127.0.0.1\nqvp_server_port=" + std::to_string(port) +
                 "\nqvps_server_port=0\nqvps_crt_file=" + crt + "\nqvps_key_file=" + key +
                 "\nuser=" + qv_test::kUser + "\npasswd=" + qv_test::kPasswd +
                 "\nwrite_enable=1\n");
    proc_ = std::make_unique<qv_test::program>(
        ns.inside({qv_test::qvsd_path(), "-q", "-c", ini, "-o", dir_.sub("qvsd.log"), "-l", "verb",
                   "-s", "http_server_port=0", "-s", "debug_server_port=0"}),
        dir_.sub("console.txt"));
  }
  // True once the listener takes connections.
  bool wait_ready() const {
    return written_ && qv_test::wait_until(
                           [&] {
                             const int fd = ns_.connect_in(port_);
                             if (fd >= 0) close(fd);
                             return fd >= 0;
                           },
                           qv_test::kWaitLimit, std::chrono::milliseconds(20));
  }
  void kill_now() {
    kill(proc_->pid(), SIGKILL);
    (void)proc_->finish();
  }
  // Stops it with SIGTERM, which must give exit status 0; its output goes to the test's log once
  // the test has failed.
  void stop_checked() {
    kill(proc_->pid(), SIGTERM);
    const qv_test::run_result r = proc_->finish();
    EXPECT_EQ(0, r.exit_code) << "signal " << r.signo;
    if (::testing::Test::HasFailure()) std::cerr << output();
  }
  std::string output() const {
    return "---- log ----\n" + read_file(dir_.sub("qvsd.log")) + "---- console ----\n" +
           read_file(dir_.sub("console.txt"));
  }

 private:
  const netns& ns_;
  int port_;
  qv_test::temp_dir dir_;
  bool written_ = false;
  std::unique_ptr<qv_test::program> proc_;
};

// A listener on this program's loopback in front of a port of a namespace's loopback: each
// connection it accepts is carried both ways to a connection made inside the namespace, by a
// thread of its own, until either side ends.
class ns_relay {
 public:
  ns_relay(const netns& ns, int target) : ns_(ns), target_(target) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // Without a listener the port stays 0, and every connect to it fails.
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(lfd_, 16) == 0 &&
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port_ = ntohs(a.sin_port);
    }
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~ns_relay() {
    stop_ = true;
    accepter_.join();
    for (std::thread& t : pumps_) t.join();
    close(lfd_);
  }
  ns_relay(const ns_relay&) = delete;
  ns_relay& operator=(const ns_relay&) = delete;
  int port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) pumps_.emplace_back([this, c] { pump(c); });
    }
  }
  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void pump(int c) {
    const int s = ns_.connect_in(target_);
    std::vector<char> buf(65536);
    bool open = s >= 0;
    while (open && !stop_) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; i++) {
        if (p[i].revents == 0) continue;
        const ssize_t n = read(p[i].fd, buf.data(), buf.size());
        open = n > 0 && send_all(p[1 - i].fd, buf.data(), static_cast<size_t>(n));
      }
    }
    if (s >= 0) close(s);
    close(c);
  }

  const netns& ns_;
  int target_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> pumps_;  // the accepting thread's until the destructor joins it
};

// A server in a namespace on a port of its own there, started by start(), and the relay this
// program's daemon reaches it through.
struct served {
  served(const netns& ns, const std::string& crt, const std::string& key)
      : ns(ns), crt(crt), key(key), port(qv_test::free_port()), relay(ns, port) {}
  // Starts the server (again): "" once it listens, else why not.
  std::string start() {
    srv = std::make_unique<ns_server>(ns, port, crt, key);
    return srv->wait_ready() ? "" : "the server does not listen\n" + srv->output();
  }
  // A remote-disk URL of path on the server, through the relay.
  std::string url(const std::string& path) const {
    return remote_url("127.0.0.1", relay.port(), path);
  }

  const netns& ns;
  std::string crt, key;
  int port;
  ns_relay relay;
  std::unique_ptr<ns_server> srv;
};

class RemoteName : public qv_test::ClientServiceDaemon {
 protected:
  qv_test::temp_dir dir_;
};

// A raw raid1 of the daemon's has its member 0 on a full tmpfs, reached through server B in a
// namespace with its loopback alone: a 4 KiB write fails there and is acknowledged from member 1.
// The member stays failed for the daemon whatever names it next, each step in turn: the set
// opened again reads the acknowledged bytes, never the old ones that member 0 still holds, after
// B is killed and started again, after an interface is added to B's namespace and B started
// again, after one that lists ahead of it is added and B started again, when server C in another
// namespace serves the member, and when the set names it locally.
TEST_F(RemoteName, FailedMemberStaysFailedWhateverServesItOnThisKernel) {
  netns nb;
  if (!nb.ok()) GTEST_SKIP() << nb.why();
  // Mounted before any server starts: a namespace's server sees the mounts of its start.
  qv_test::tmpfs_mount fs(dir_.sub("fs"), "256k");
  if (!fs.ok()) GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  const std::string m0 = dir_.sub("fs/m0.img"), m1 = dir_.sub("m1.img");
  for (const std::string& m : {m0, m1}) {
    ASSERT_TRUE(write_file(m, ""));
    ASSERT_EQ(truncate(m.c_str(), 256 << 10), 0);
  }
  fill_fs(dir_.sub("fs"));
  served b(nb, crt(), key());
  ASSERT_EQ(b.start(), "");
  const std::string set = dir_.sub("r1.qvi");
  ASSERT_TRUE(write_file(set, set_project("raid1", {b.url(m0), m1})));
  const std::string data = random_bytes(4096, 83);
  {
    cli_session w(login_url(qvp_), set, kRw);
    ASSERT_EQ(w.why, "");
    ASSERT_EQ(qvsd_cli_pwrite(w.f, data.data(), 4096, 0), 4096) << w.e.msg;
  }
  ASSERT_EQ(read_file(m0).substr(0, 4096), std::string(4096, '\0')) << "member 0 took it";
  netns nc;
  std::unique_ptr<served> c;
  const auto restart_b = [&] {
    b.srv->kill_now();
    return b.start();
  };
  // Each step: "" once it is taken, else why not.
  struct step {
    const char* what;
    std::function<std::string()> take;
  };
  const step steps[] = {
      {"B killed and started again", restart_b},
      {"an interface added, B started again",
       [&] { return add_link_listed_last(nb, "qvfirst") ? restart_b() : "no interface added"; }},
      {"an interface listed ahead added, B started again",
       [&] { return add_link_ahead(nb) ? restart_b() : "no interface listed ahead"; }},
      {"served by C in another namespace",
       [&]() -> std::string {
         if (!nc.ok()) return nc.why();
         c = std::make_unique<served>(nc, crt(), key());
         const std::string why = c->start();
         if (!why.empty()) return why;
         return write_file(set, set_project("raid1", {c->url(m0), m1})) ? "" : "no project";
       }},
      {"named locally",
       [&] {
         return write_file(set, set_project("raid1", {m0, m1})) ? "" : "no project";
       }},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.what);
    ASSERT_EQ(st.take(), "");
    EXPECT_TRUE(read_through(qvp_, set, 4096) == data) << "the set opened again";
  }
  b.srv->stop_checked();
  if (c) c->srv->stop_checked();
}

// Server B in a namespace of its own and server C in another, with an interface of its own,
// answer the kernel's boot id as /proc gives it without its dashes, as the daemon does, each with
// its own instance id. Two writers at once through the daemon, each through its own raid1 of one
// pair of files, the same 4 KiB a round from each; the two sets name the pair by different
// routes: locally and through B, or through B and through C. Every route is one storage, so the
// writes are ordered and the mirrors end equal, each block one writer's.
TEST_F(RemoteName, WritersOfOneMirrorOrderTogetherThroughServersInNamespaces) {
  constexpr int kRounds = 512;
  netns nb, nc;
  if (!nb.ok()) GTEST_SKIP() << nb.why();
  ASSERT_TRUE(nc.ok()) << nc.why();
  ASSERT_TRUE(nc.add_link("qvown"));
  served b(nb, crt(), key()), c(nc, crt(), key());
  ASSERT_EQ(b.start(), "");
  ASSERT_EQ(c.start(), "");
  const std::string boot = qv_remote::proc_boot_id();
  ASSERT_EQ(boot.size(), 32u);
  std::vector<std::string> srv_ids;
  for (const int port : {qvp_, b.relay.port(), c.relay.port()}) {
    const std::string out = qv_test::peer_ops_at(port, {"info-ask", qvp_info::ASK_IDS});
    EXPECT_EQ(peer_field(out, "boot_id"), boot) << out;
    srv_ids.push_back(peer_field(out, "srv_id"));
  }
  EXPECT_NE(srv_ids[0], srv_ids[1]);
  EXPECT_NE(srv_ids[1], srv_ids[2]);
  const auto plan = [](int w, int r) {
    return std::vector<piece>{{r * kSector, random_bytes(kSector, (w + 1) * 7883u + r)}};
  };
  // Each set's route to each member: a server, or locally (nullptr).
  struct row {
    const char* what;
    const char* tag;
    const served* via_a[2];
    const served* via_z[2];
  };
  const row rows[] = {
      {"locally and through B", "lb", {nullptr, &b}, {&b, nullptr}},
      {"through B and through C", "bc", {&b, &b}, {&c, &c}},
  };
  for (const row& k : rows) {
    SCOPED_TRACE(k.what);
    const std::string m0 = dir_.sub(std::string(k.tag) + "_m0.img");
    const std::string m1 = dir_.sub(std::string(k.tag) + "_m1.img");
    for (const std::string& m : {m0, m1}) {
      ASSERT_TRUE(write_file(m, std::string(static_cast<size_t>(kRounds * kSector), '\0')));
    }
    const auto project = [&](const served* const* via) {
      const auto by = [](const served* s, const std::string& m) { return s ? s->url(m) : m; };
      return set_project("raid1", {by(via[0], m0), by(via[1], m1)});
    };
    const std::string a = dir_.sub(std::string(k.tag) + "_a.qvi");
    const std::string z = dir_.sub(std::string(k.tag) + "_z.qvi");
    ASSERT_TRUE(write_file(a, project(k.via_a)));
    ASSERT_TRUE(write_file(z, project(k.via_z)));
    const std::vector<std::string> failed = run_routes({{qvp_, a}, {qvp_, z}}, kRounds, plan);
    EXPECT_EQ(failed[0], "");
    EXPECT_EQ(failed[1], "");
    const std::string x = read_file(m0), y = read_file(m1);
    EXPECT_EQ(differing(x, y, kSector), 0) << "of " << kRounds << " blocks";
    for (int r = 0; r < kRounds && x.size() == kRounds * kSector; r++) {
      const std::string got = x.substr(static_cast<size_t>(r * kSector), kSector);
      EXPECT_TRUE(got == plan(0, r)[0].data || got == plan(1, r)[0].data) << "block " << r;
    }
  }
  b.srv->stop_checked();
  c.srv->stop_checked();
}

// A server names its machine by the kernel's boot id, so a server in any namespace of this
// kernel must read the one id the daemon reads: on Debian 12's own kernel, in a new namespace of
// each kind and in all of them at once (as a user namespace's root), and again at the end; while
// a mount namespace whose boot id is a file bound over it (the RAID tests' servers of another
// kernel) reads that file's. And the storages it serves are named with the mark of the very file
// or disk, which Debian 12's kernel gives a new file or disk under old numbers anew on every
// route the mark takes (the libpal test that checks it, run in the same machine).
TEST(RemoteNameVm, OneKernelNamesItsMachineOnceAndEachFileAnew) {
  const std::string why = qv_test::md_vm_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const char* src = std::getenv("QV_SOURCE_DIR");
  const char* bin = std::getenv("QV_BINARY_DIR");
  qv_test::md_vm_exec_job job;
  job.script =
      std::string(src != nullptr ? src : ".") + "/scripts/md_vm/machine_and_file_names.sh";
  job.programs = {std::string(bin != nullptr ? bin : ".") + "/src/lib/libpal_os_test",
                  access("/usr/sbin/mke2fs", X_OK) == 0 ? "/usr/sbin/mke2fs" : "/sbin/mke2fs"};
  job.modules = {"loop", "ext4"};
  qv_test::md_vm_exec_result res;
  std::string log;
  ASSERT_TRUE(qv_test::md_vm_exec(job, &res, &log)) << log;
  ASSERT_EQ(0, res.status) << log;
  EXPECT_EQ(0u, res.kernel.rfind("6.1.", 0)) << "Debian 12's kernel: " << res.kernel;
  std::map<std::string, std::string> seen;
  for (const std::string& line : res.lines) {
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) seen[line.substr(0, sp)] = line.substr(sp + 1);
  }
  const std::string first = seen["first"];
  ASSERT_EQ(36u, first.size()) << log;
  char id[33] = "";
  ASSERT_EQ(0, os_boot_id_parse(first.c_str(), id, sizeof id)) << first;
  for (const char* ns : {"net", "mount", "uts", "ipc", "pid", "user", "all", "again", "after"}) {
    ASSERT_EQ(1u, seen.count(ns)) << ns << "\n" << log;
    EXPECT_EQ(first, seen[ns]) << ns;
  }
  EXPECT_EQ(seen["bound"], "0f0f0f0f-0f0f-0f0f-0f0f-0f0f0f0f0f0f") << log;
  EXPECT_EQ(seen["marks"], "0") << log;
}

}  // namespace qv_remote_name
