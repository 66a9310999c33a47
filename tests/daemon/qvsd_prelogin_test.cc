// What a real qvsd instance gives connections that have not logged in, seen from outside as an
// attacker would: the wiring of the admission (the rule itself is driven in process by
// libqvsd/sd_srv_admit_test.cc). A flood of idle connections from one address (plain, and TLS
// without a handshake) is capped per address, so another network still logs in at once; the
// places in all leave connections that logged in their places; within one address, and past the
// places in all, what has spoken takes a silent one's place, then a piece's, then that of one
// whose login's turn has passed, and what cannot take anything is closed at the accept; silent
// ones push out only each other; a flood of connects at one listener leaves the other served and
// starts no threads, nor does one whose first bytes are a piece of a request or of a TLS hello;
// floods from the machine's own loopback network and from one network of many addresses leave
// other networks their logins, and a flood of another local account leaves root's; a peer that
// sends one byte a second is closed at the login deadline, TLS handshake included, and one
// waiting without a thread (silent, or after a piece) at its idle time-out. Then the lock-out:
// an IPv6 peer is counted under its address without brackets, a good login of a low-right user
// does not take back the failures at the main user's password, and a wrong challenge answer
// never reaches the log. Each case comes from its own source address, from networks of their
// own where the places of several are in play: outside the loopback network (10.a.b.c, in a
// network namespace of the test's own), for the machine's own connections count by their
// local account.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvsd_away_net.h"
#include "daemon/qvsd_program.h"
#include "daemon/qvsd_service_fixture.h"
#include "liblog/log_limit.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/network/os_socket_owner.h"
#include "support/fs_fixture.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

using qv_test::free_port;
using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::program;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::ServiceDaemon;
using qv_test::temp_dir;
using qv_test::wait_for_text;
using clock_type = std::chrono::steady_clock;

// A TCP connection to the loopback port from the local address src (IPv4 or IPv6), or -1.
int connect_from(const std::string& src, const std::string& to, int port) {
  const bool v6 = to.find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (v6) {
    sockaddr_in6 a{}, b{};
    a.sin6_family = b.sin6_family = AF_INET6;
    b.sin6_port = htons(static_cast<uint16_t>(port));
    ok = inet_pton(AF_INET6, src.c_str(), &a.sin6_addr) == 1 &&
         inet_pton(AF_INET6, to.c_str(), &b.sin6_addr) == 1 &&
         bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
         connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  } else {
    sockaddr_in a{}, b{};
    a.sin_family = b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port));
    ok = inet_pton(AF_INET, src.c_str(), &a.sin_addr) == 1 &&
         inet_pton(AF_INET, to.c_str(), &b.sin_addr) == 1 &&
         bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
         connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// True while the server has not closed the connection (it sends nothing before a login).
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return true;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The challenge request ("init2") for user as a frame of the protocol: the packed message's
// fields {"user": user, "ver": 1}, each a big-endian header word, its name and its payload padded
// to 4 bytes, under the root's header word.
std::string challenge_request(const std::string& user) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto field = [&](const std::string& name, uint32_t type, const std::string& payload) {
    std::string head{static_cast<char>(name.size() >> 8), static_cast<char>(name.size())};
    head += name + '\0';
    head.resize((head.size() + 3) / 4 * 4, '\0');
    const auto len = static_cast<uint32_t>(4 + head.size() + payload.size());
    std::string f = be32(0x80000000u | type << 24 | len);
    f += head + payload;
    f.resize((f.size() + 3) / 4 * 4, '\0');
    return f;
  };
  const std::string body = field("user", 4, user + '\0') + field("ver", 6, be32(1));
  return std::string("QV\x01", 3) + static_cast<char>(90) +
         be32(2u << 24 | static_cast<uint32_t>(4 + body.size())) + body;
}

// Reads one reply frame whole (waiting up to the suite's wait limit for each piece): true when
// it came.
bool read_reply(int fd) {
  auto read_n = [fd](unsigned char* p, size_t n) {
    while (n > 0) {
      pollfd w{fd, POLLIN, 0};
      if (poll(&w, 1, static_cast<int>(qv_test::kWaitLimit.count())) <= 0) return false;
      const ssize_t got = recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  unsigned char head[8];
  if (!read_n(head, sizeof head)) return false;
  const uint32_t len = ((uint32_t{head[5]} << 16 | uint32_t{head[6]} << 8 | head[7]) + 3u) & ~3u;
  std::vector<unsigned char> rest(len > 4 ? len - 4 : 0);
  return read_n(rest.data(), rest.size());
}

// The service's fixture in a network namespace of the test's own, for tests whose connections
// come from many addresses: from 10.a.b.c, since the service counts the loopback network as one
// address (qvsd_away_net.h). Skipped where no such namespace can be made.
class AwayDaemon : public ServiceDaemon {
 protected:
  void SetUp() override {
    QV_SKIP_WITHOUT_AWAY_NET();
    ServiceDaemon::SetUp();
  }
};

// Connections that never log in: n made from src one after another, 2 ms apart (faster
// connects would only overflow the listener's accept queue, and wait for the kernel's retries),
// each sending request (when given) and taking its reply before the next one opens (or, for a
// piece, without a reply to wait for), and then nothing; closed with the object.
struct idle_crowd {
  std::vector<int> fds;
  idle_crowd(const std::string& src, int port, int n, const std::string& request = "",
             bool piece = false) {
    for (int i = 0; i < n; ++i) {
      const int fd = connect_from(src, "127.0.0.1", port);
      if (fd >= 0) fds.push_back(fd);
      if (fd >= 0 && !request.empty()) {
        EXPECT_TRUE(send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(request.size()) &&
                    (piece || read_reply(fd)))
            << src;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~idle_crowd() {
    for (const int fd : fds) close(fd);
  }
  // The connections still open now.
  int open_now() const {
    int n = 0;
    for (const int fd : fds) n += still_open(fd) ? 1 : 0;
    return n;
  }
};

// The connections of the crowds that the server keeps, once it has closed those it refused (at
// the accept): waits up to 5 s for the count to fall to want or below.
int open_in(const std::vector<const idle_crowd*>& crowds, int want) {
  int n = 0;
  for (int i = 0; i < 100; ++i) {
    n = 0;
    for (const idle_crowd* c : crowds) n += c->open_now();
    if (n <= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return n;
}

// The refusals at the accept that the instance's log holds for the address src.
size_t refusals_of(const std::string& log, const std::string& src) {
  std::istringstream in(read_file(log));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    n += line.find("cli_ip=[" + src + ":") != std::string::npos &&
         line.find("error: too many connections waiting for login") != std::string::npos;
  }
  return n;
}

// True when the server refuses a new connection from src that sends piece (when given) at the
// accept: the connection is closed without a word and the log names the refusal for src. (A
// connection it takes would be closed too, at the end of its login window, but without that
// line.)
bool refused_at_accept(const std::string& src, int port, const std::string& log,
                       std::chrono::milliseconds limit = qv_test::kWaitLimit,
                       const std::string& piece = "") {
  const size_t before = refusals_of(log, src);
  const int fd = connect_from(src, "127.0.0.1", port);
  if (fd < 0) return false;
  if (!piece.empty() && send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(piece.size())) {
    close(fd);
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  bool closed = false;
  if (poll(&p, 1, static_cast<int>(qv_test::kWaitLimit.count())) > 0) {
    char c;
    closed = recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
  close(fd);
  return closed && qv_test::wait_until([&] { return refusals_of(log, src) > before; }, limit);
}

// As refused_at_accept, for an address whose connections have just been refused by the
// hundred: the log names some twenty refusals a second, so up to three tries are made, each
// closed without a word, the next when none is named within a second and a half, until one is.
bool refused_at_accept_again(const std::string& src, int port, const std::string& log,
                             const std::string& piece = "") {
  for (int i = 0; i < 2; ++i) {
    if (refused_at_accept(src, port, log, std::chrono::milliseconds(1500), piece)) return true;
  }
  return refused_at_accept(src, port, log, qv_test::kWaitLimit, piece);
}

// Sends head, then one byte of junk a second; the seconds until the server closed the
// connection (give_up_s when it did not).
double seconds_until_closed(const std::string& src, int port, const std::string& head,
                            double give_up_s) {
  const auto start = clock_type::now();
  const int fd = connect_from(src, "127.0.0.1", port);
  if (fd < 0) return -1;
  std::string bytes = head + std::string(200, 'x');
  double took = give_up_s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) {
      took = std::chrono::duration<double>(clock_type::now() - start).count();
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) {
      char c;
      if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        took = std::chrono::duration<double>(clock_type::now() - start).count();
        break;
      }
    }
    if (std::chrono::duration<double>(clock_type::now() - start).count() > give_up_s) break;
  }
  close(fd);
  return took;
}

// 300 idle connections from one address, over the plain listener each with a piece of a request
// and over the TLS one silent (no handshake): the server keeps 10 of them, and meanwhile another
// network logs in 100 times: at least 99 succeed, each about as fast as logins before the crowd
// came. Both listeners at once: the crowds are built, then the logins run, side by side.
TEST_F(AwayDaemon, OneAddressCannotCrowdOutTheLogins) {
  // The figures ("ok=N fast=F slowest_ms=M") of count logins from src, answered within fast_ms.
  struct figures {
    int ok = -1, fast = -1, slowest = -1;
  };
  auto logins_from = [&](bool tls, const char* src, int count, int fast_ms) {
    std::vector<std::string> args = peer_args(tls);
    args.insert(args.end(), {"--src", src, "logins", kUser, kPasswd, std::to_string(count),
                             std::to_string(fast_ms)});
    return std::async(std::launch::async, [args] {
      int st = -1;
      const std::string out = run_capture(args, &st);
      figures f;
      if (st != 0 || sscanf(out.c_str(), "ok=%d fast=%d slowest_ms=%d", &f.ok, &f.fast,
                            &f.slowest) != 3) {
        ADD_FAILURE() << "exit " << st << ": " << out;
      }
      return f;
    });
  };
  // Before the crowds: the slowest of ten logins on each listener is the measure.
  auto plain_alone = logins_from(false, "10.40.0.40", 10, 1000);
  auto tls_alone = logins_from(true, "10.41.0.41", 10, 1000);
  const int alone_ms = std::max(plain_alone.get().slowest, tls_alone.get().slowest);
  ASSERT_GT(alone_ms, 0);
  const int fast_ms = static_cast<int>(qv_test::time_bound_ms(alone_ms));
  auto crowd_at = [&](const char* src, int port, const std::string& piece) {
    return std::async(std::launch::async, [src, port, piece] {
      return std::make_unique<idle_crowd>(src, port, 300, piece, true);
    });
  };
  auto plain_crowd = crowd_at("10.2.0.2", qvp_, "Q");
  auto tls_crowd = crowd_at("10.3.0.3", qvps_, "");
  const std::unique_ptr<idle_crowd> crowds[] = {plain_crowd.get(), tls_crowd.get()};
  auto plain = logins_from(false, "10.40.0.40", 100, fast_ms);
  auto tls = logins_from(true, "10.41.0.41", 100, fast_ms);
  // While the logins run (well inside the crowds' login window).
  for (const auto& c : crowds) {
    EXPECT_EQ(300u, c->fds.size());
    EXPECT_EQ(10, open_in({c.get()}, 10));
  }
  // An address at its cap of pieces takes no place of its own connections for one more piece:
  // it is closed at once.
  EXPECT_TRUE(refused_at_accept_again("10.2.0.2", qvp_, srv_->log(), "Q"));
  for (const figures& f : {plain.get(), tls.get()}) {
    // All but one log in, nearly all within the bound from the logins alone (without the caps
    // not one logs in).
    EXPECT_GE(f.ok, 99) << "fast " << f.fast << ", slowest " << f.slowest << " ms";
    EXPECT_GE(f.fast, 95) << "of " << f.ok << " within " << fast_ms << " ms";
  }
  EXPECT_NE(std::string::npos,
            read_file(srv_->log()).find("error: too many connections waiting for login, please "
                                        "try later [max_prelogin_per_ip=10]"));
}

// A connection that sends one byte a second is closed at the login deadline, about 10 s after
// it was accepted, whether it is in a frame or in the TLS handshake: not before, and within the
// bound from a plain 10 s wait measured meanwhile.
TEST_F(ServiceDaemon, SlowSenderClosedAtTheLoginDeadline) {
  // A frame header announcing 256 bytes, and a TLS handshake record of 256 bytes.
  const std::string frame("QV\x01\x01\x00\x00\x01\x00", 8);
  const std::string record("\x16\x03\x01\x01\x00", 5);
  const double give_up_s = qv_test::time_bound_ms(10000) / 1000 + 10;
  auto plain = std::async(std::launch::async, [&] {
    return seconds_until_closed("127.0.0.50", qvp_, frame, give_up_s);
  });
  auto tls = std::async(std::launch::async, [&] {
    return seconds_until_closed("127.0.0.51", qvps_, record, give_up_s);
  });
  auto window = std::async(std::launch::async, [] { return qv_test::measured_sleep_ms(10000); });
  const double window_ms = window.get();
  for (const double took : {plain.get(), tls.get()}) {
    EXPECT_GT(took, 9.0);
    QV_EXPECT_TIME_WITHIN(took * 1000, window_ms);
  }
}

// The seconds until the server closed a connection from src on which nothing was sent (the
// suite's wait limit when it did not).
double seconds_until_closed_quiet(const std::string& src, int port) {
  const auto start = clock_type::now();
  const int fd = connect_from(src, "127.0.0.1", port);
  if (fd < 0) return -1;
  double took = qv_test::kWaitMs / 1000.0;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, qv_test::kWaitMs) > 0) {
    char c;
    if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      took = std::chrono::duration<double>(clock_type::now() - start).count();
    }
  }
  close(fd);
  return took;
}

// With an idle time-out of 3 s, the earlier of it and the 10 s login window closes a connection
// that sends nothing: before a login (plain, over TLS before the handshake and after it) as after
// one, once the time-out has passed and long before the login window would.
class ShortIdleTimeout : public AwayDaemon {
 protected:
  std::string extra_ini() const override { return "idle_session_timeout=3\n"; }
};

TEST_F(ShortIdleTimeout, ClosesAQuietConnectionBeforeTheLoginWindow) {
  auto quiet_peer = [&](bool tls, const char* src, std::vector<std::string> steps) {
    steps.insert(steps.end(), {"quiet", "20"});
    return std::async(std::launch::async, [this, tls, src, steps] {
      const std::string out = peer(tls, src, steps);
      double took = 30;
      const size_t at = out.find("closed ");
      if (at != std::string::npos) took = atof(out.c_str() + at + 7);
      return took;
    });
  };
  struct row {
    const char* name;
    std::future<double> took;
  };
  row rows[] = {
      {"plain, no login", quiet_peer(false, "10.0.4.1", {})},
      {"TLS, no handshake",
       std::async(std::launch::async,
                  [&] { return seconds_until_closed_quiet("10.0.4.2", qvps_); })},
      {"TLS, no login", quiet_peer(true, "10.0.4.3", {})},
      {"plain, logged in", quiet_peer(false, "10.0.4.4", {"init", kUser, kPasswd})},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    const double took = r.took.get();
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 9.0);
  }
}

// The seconds until the server closed a connection from src that sent piece and then nothing
// (30 when it did not).
double seconds_until_closed_after(const std::string& src, int port, const std::string& piece) {
  const auto start = clock_type::now();
  const int fd = connect_from(src, "127.0.0.1", port);
  if (fd < 0) return -1;
  double took = 30;
  pollfd p{fd, POLLIN, 0};
  if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece.size()) &&
      poll(&p, 1, 30000) > 0) {
    char c;
    if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      took = std::chrono::duration<double>(clock_type::now() - start).count();
    }
  }
  close(fd);
  return took;
}

// A connection that sends nothing, or a piece of a request or of a TLS hello, waits without a
// thread, beside 40 others that wait silently, and is closed by the idle time-out all the same,
// as are they.
TEST_F(ShortIdleTimeout, ClosesAQuietConnectionWaitingWithoutAThread) {
  std::vector<std::unique_ptr<idle_crowd>> crowd;
  std::vector<const idle_crowd*> all;
  for (int i = 0; i < 4; ++i) {
    crowd.push_back(std::make_unique<idle_crowd>("10." + std::to_string(10 + i) + ".4.10",
                                                 i % 2 != 0 ? qvps_ : qvp_, 10));
    all.push_back(crowd.back().get());
  }
  std::future<double> plain = std::async(std::launch::async, [&] {
    return seconds_until_closed_quiet("10.0.4.20", qvp_);
  });
  std::future<double> tls = std::async(std::launch::async, [&] {
    return seconds_until_closed_quiet("10.0.4.21", qvps_);
  });
  std::future<double> plain_piece = std::async(std::launch::async, [&] {
    return seconds_until_closed_after("10.0.4.22", qvp_, challenge_request(kUser).substr(0, 10));
  });
  std::future<double> tls_piece = std::async(std::launch::async, [&] {
    return seconds_until_closed_after("10.0.4.23", qvps_,
                                      std::string("\x16\x03\x01\x02\x00\x01", 6));
  });
  for (std::future<double>* took : {&plain, &tls, &plain_piece, &tls_piece}) {
    const double s = took->get();
    EXPECT_GE(s, 2.9);
    EXPECT_LT(s, 9.0);
  }
  EXPECT_EQ(0, open_in(all, 0));
}

// The places in all: with max_clients 40, 20 connections may wait for a login, a quarter of them
// from one network. Four networks with 10 idle connections each get 20 places in all, five each,
// and a connection from a new network takes the place of one of theirs. Twenty connections that
// logged in keep their places and go on being served while the crowd fills the rest.
class PreloginCapInAll : public AwayDaemon {
 protected:
  std::string extra_ini() const override { return "max_clients=40\n"; }
  // Connection threads of the instance that run now, by their names ("qvp_cli", "qvps_cli").
  int live_connections() const {
    const std::string tasks = "/proc/" + std::to_string(srv_->pid()) + "/task";
    int n = 0;
    DIR* d = opendir(tasks.c_str());
    if (d == nullptr) return -1;
    for (const dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string comm = read_file(tasks + "/" + e->d_name + "/comm");
      n += comm.rfind("qvp_cli", 0) == 0 || comm.rfind("qvps_cli", 0) == 0;
    }
    closedir(d);
    return n;
  }
  // The connection threads the instance has started for connections from src, by its log: all
  // of them while that address's connections are the only ones of a second (what a connection
  // logs before its login is limited with the lines of strangers).
  int threads_started_for(const std::string& src) const {
    int n = 0;
    std::istringstream in(read_file(srv_->log()));
    for (std::string line; std::getline(in, line);) {
      n += line.find("sd_srv_thread(): ctx=") != std::string::npos &&
           line.find(" ip=[" + src + "]==>") != std::string::npos;
    }
    return n;
  }
  // Waits until the connections of earlier steps have ended, so that only n places are taken.
  // (The start's probes of both ports close without a word: they never get a thread, and leave
  // their places at once.)
  bool settled_at(int n) const {
    return qv_test::wait_until([&] { return live_connections() == n; }, qv_test::kWaitLimit,
                               std::chrono::milliseconds(20));
  }
};

TEST_F(PreloginCapInAll, LoggedInConnectionsKeepTheirPlaces) {
  ASSERT_TRUE(settled_at(0)) << srv_->output();
  {
    idle_crowd a("10.11.1.2", qvp_, 10), b("10.12.1.3", qvps_, 10), c("10.13.1.4", qvp_, 10),
        d("10.14.1.5", qvps_, 10);
    EXPECT_EQ(20, open_in({&a, &b, &c, &d}, 20));
    for (const idle_crowd* one : {&a, &b, &c, &d}) EXPECT_LE(one->open_now(), 5);
    const idle_crowd newcomer("10.19.1.9", qvp_, 1);
    EXPECT_EQ(19, open_in({&a, &b, &c, &d}, 19));
    EXPECT_EQ(1, newcomer.open_now());
  }
  // The crowd gone, the address logs in.
  std::string out;
  (void)qv_test::wait_until(
      [&] {
        return (out = peer(false, "10.19.1.9", {"init", kUser, kPasswd})) == "errno=0\n";
      },
      qv_test::kWaitLimit, std::chrono::milliseconds(100));
  EXPECT_EQ("errno=0\n", out);
  EXPECT_NE(std::string::npos, read_file(srv_->log()).find("[max_prelogin_clients=20]"));

  const temp_dir t;
  // The program runs its first argument by path.
  std::vector<std::string> args = {"/usr/bin/env"};
  for (const std::string& arg : peer_args(false)) args.push_back(arg);
  args.insert(args.end(), {"--src", "10.10.1.1", "hold", kUser, kPasswd, "20", "2"});
  program holder(args, t.sub("hold.txt"));
  ASSERT_TRUE(wait_for_text(t.sub("hold.txt"), "held=20\n")) << read_file(t.sub("hold.txt"));
  ASSERT_TRUE(settled_at(20)) << srv_->output();
  {
    idle_crowd a("10.15.1.5", qvp_, 10), b("10.16.1.6", qvps_, 10), c("10.17.1.7", qvp_, 10),
        d("10.18.1.8", qvps_, 10);
    EXPECT_EQ(20, open_in({&a, &b, &c, &d}, 20));
    for (const idle_crowd* one : {&a, &b, &c, &d}) EXPECT_LE(one->open_now(), 5);
    EXPECT_TRUE(wait_for_text(t.sub("hold.txt"), "answered=")) << read_file(t.sub("hold.txt"));
    EXPECT_NE(std::string::npos, read_file(t.sub("hold.txt")).find("answered=20\n"))
        << read_file(t.sub("hold.txt"));
  }
  EXPECT_EQ(0, holder.finish().exit_code);
}

// Strangers: from each of a row's addresses (its pattern with 1, 2, ... for "%d") the row's count
// of connections to the plain listener (odd addresses) or the TLS one (even ones, no handshake),
// each sending the row's first bytes (a request it never follows up) as it is opened, or nothing;
// each one the server closes is opened again at once, until the object goes. One thread runs
// them all, as one process of an attacker would: a thread for each address would outnumber, in
// the scheduler's count on a machine of few processors, the logins measured beside them.
class strangers {
 public:
  struct row {
    std::string pattern;
    int addresses, each;
    int plain_port, tls_port;
    std::string hello;
  };
  explicit strangers(const std::vector<row>& rows) {
    for (const row& r : rows) {
      for (int i = 1; i <= r.addresses; ++i) {
        for (int k = 0; k < r.each; ++k) {
          std::string src = r.pattern;
          src.replace(src.find("%d"), 2, std::to_string(i));
          conns_.push_back({src, i % 2 != 0 ? r.plain_port : r.tls_port, r.hello});
        }
      }
    }
    thread_ = std::thread([this] { keep(); });
  }
  ~strangers() {
    stop_ = true;
    thread_.join();
  }
  // The connections the server has closed so far.
  int closed() const { return closed_.load(); }
  // The challenges the server has handed out so far: replies of the size of one (256 digits).
  int challenges() const { return challenges_.load(); }

 private:
  struct conn {
    std::string src;
    int port;
    std::string hello;
    int fd = -1;
    size_t got = 0;  // bytes received on its connection
  };
  void keep() {
    std::vector<pollfd> ps(conns_.size());
    while (!stop_) {
      for (size_t i = 0; i < conns_.size() && !stop_; ++i) {
        conn& p = conns_[i];
        if (p.fd < 0) {
          p.fd = connect_from(p.src, "127.0.0.1", p.port);
          p.got = 0;
          if (p.fd >= 0 && !p.hello.empty()) {
            (void)send(p.fd, p.hello.data(), p.hello.size(), MSG_NOSIGNAL);
          }
        }
        ps[i] = {p.fd, POLLIN, 0};  // a descriptor of -1 is left out of the poll
      }
      if (poll(ps.data(), ps.size(), 50) <= 0) continue;
      for (size_t i = 0; i < conns_.size(); ++i) {
        conn& p = conns_[i];
        if (ps[i].revents == 0 || p.fd < 0) continue;
        char buf[4096];
        const ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          if (p.got < 256 && p.got + static_cast<size_t>(n) >= 256) challenges_++;
          p.got += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        close(p.fd);
        p.fd = -1;
        closed_++;
      }
    }
    for (const conn& p : conns_) {
      if (p.fd >= 0) close(p.fd);
    }
  }
  std::vector<conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0}, challenges_{0};
  std::thread thread_;
};

// The main user and a user held to path rules, who log in while strangers keep every place of
// the connections waiting for a login taken.
class StrangersAndUsers : public AwayDaemon {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qv_test::write_file(users_.sub("users.ini"),
                                    "[ruled]\npasswd=Pw4ruledUser\npath_allow_rule=" +
                                        users_.path() + "/\n"));
    AwayDaemon::SetUp();
  }
  std::string extra_ini() const override { return "user_conf=" + users_.sub("users.ini") + "\n"; }

  // Twenty connections of the main user log in, then the strangers of kinds come, and once the
  // server closes connections of theirs (before the login window of 10 s ends it closes none
  // while a place is free) and has handed them challenges challenges, the main user and the user
  // with rules log in 30 times each over both listeners in the peer's login style: at least 27
  // of each 30 get in, while the strangers go on being closed (every place stays taken). The
  // twenty logged-in connections are all served afterwards.
  void expect_logins_get_in(const std::vector<strangers::row>& kinds, int challenges,
                            const char* style) {
    const temp_dir t;
    std::vector<std::string> args = {"/usr/bin/env"};
    for (const std::string& arg : peer_args(false)) args.push_back(arg);
    args.insert(args.end(), {"--src", "10.205.5.1", "hold", kUser, kPasswd, "20",
                             "500", t.sub("go")});
    program holder(args, t.sub("hold.txt"));
    ASSERT_TRUE(wait_for_text(t.sub("hold.txt"), "held=20\n")) << read_file(t.sub("hold.txt"));
    {
      const strangers flood(kinds);
      QV_ASSERT_EVENTUALLY(flood.closed() >= 100 && flood.challenges() >= challenges);
      struct row {
        const char* user;
        const char* password;
        bool tls;
        const char* src;
      } rows[] = {
          {kUser, kPasswd, false, "10.201.6.101"},
          {kUser, kPasswd, true, "10.202.6.102"},
          {"ruled", "Pw4ruledUser", false, "10.203.6.103"},
          {"ruled", "Pw4ruledUser", true, "10.204.6.104"},
      };
      for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.user) + (r.tls ? " over TLS" : " over plain TCP"));
        const int before = flood.closed();
        const std::string out = run_peer(
            r.tls, {"--src", r.src, "logins", r.user, r.password, "30", "1000", style});
        int ok = -1;
        ASSERT_EQ(1, sscanf(out.c_str(), "ok=%d", &ok)) << out;
        EXPECT_GE(ok, 27) << out;
        QV_EXPECT_EVENTUALLY(flood.closed() > before);
      }
    }
    ASSERT_TRUE(qv_test::write_file(t.sub("go"), ""));
    EXPECT_TRUE(wait_for_text(t.sub("hold.txt"), "answered=")) << read_file(t.sub("hold.txt"));
    EXPECT_NE(std::string::npos, read_file(t.sub("hold.txt")).find("answered=20\n"))
        << read_file(t.sub("hold.txt"));
    EXPECT_EQ(0, holder.finish().exit_code);
  }
  temp_dir users_;
};

// Silent strangers from 26 addresses hold 10 connections each, the most one address may: twice
// the 128 places of connections waiting for a login, so that every place stays taken although
// the server sees each new connect of theirs only a second after it is made. A new connection
// that logs in at once takes a stranger's place and keeps its own while it logs in.
TEST_F(StrangersAndUsers, StrangersFromManyAddressesCannotKeepTheLoginsOut) {
  expect_logins_get_in({{"10.%d.6.1", 26, 10, qvp_, qvps_, ""}}, 0, "init");
}

// Strangers who know the main user's name hold 127 of the 128 places, each from a network of
// its own, with a challenge they never answer (and ask for a new one on every connection the
// server closes), and two silent ones from two more networks open a new connection whenever
// one of theirs is closed. A challenge awaiting its answer is no shield once its login's turn
// has passed: the logins, made as the client library makes them (a probe, then the challenge
// login), get in.
TEST_F(StrangersAndUsers, StrangersHoldingChallengesCannotKeepTheLoginsOut) {
  expect_logins_get_in({{"10.%d.7.1", 127, 1, qvp_, qvp_, challenge_request(kUser)},
                        {"10.%d.8.2", 2, 1, qvp_, qvps_, ""}},
                       127, "client");
}

// True once the service has taken the connection fd from its listener's queue: the kernel
// lists the service's end held by a process. (A connection that has sent nothing waits there
// for a second first.)
bool taken_by_service(int fd) {
  os_sockaddr a{}, b{};
  socklen_t la = sizeof a, lb = sizeof b;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) {
    return false;
  }
  os_ipaddr mine{}, theirs{};
  (void)os_sockaddr_save(&mine, &a);
  (void)os_sockaddr_save(&theirs, &b);
  uint32_t uid = 0;
  return os_tcp_socket_uid(&theirs, &mine, &uid) == 0;
}

// All places being taken, a newcomer takes a place by what it and the others have said, from
// the network holding the most (here all hold one): 19 connections from networks of their own,
// each holding a challenge it does not answer, and one silent TLS connection fill the 20
// places. A silent newcomer takes only the silent one's place; a piece, only a silent one's (the
// newcomer's); a second piece finds no silent one and is closed at its accept. After the turn a
// login has (2 s at most), one that speaks takes the piece's place before any that has spoken,
// and the next one the place of the oldest challenge.
TEST_F(PreloginCapInAll, PastThePlacesWhatHasSpokenOutranksTheRest) {
  ASSERT_TRUE(settled_at(0)) << srv_->output();
  std::vector<std::unique_ptr<idle_crowd>> asked;
  for (int i = 0; i < 19; ++i) {
    asked.push_back(std::make_unique<idle_crowd>("10." + std::to_string(30 + i) + ".1.1", qvp_, 1,
                                                 challenge_request(kUser)));
  }
  const idle_crowd silent("10.60.1.1", qvps_, 1);
  ASSERT_TRUE(qv_test::wait_until([&] { return taken_by_service(silent.fds[0]); }));
  const idle_crowd silent_newcomer("10.61.1.1", qvp_, 1);
  ASSERT_TRUE(qv_test::wait_until([&] { return taken_by_service(silent_newcomer.fds[0]); }));
  EXPECT_EQ(0, open_in({&silent}, 0));
  const idle_crowd piece("10.62.1.1", qvp_, 1, "Q", true);
  EXPECT_EQ(0, open_in({&silent_newcomer}, 0));
  EXPECT_TRUE(refused_at_accept("10.63.1.1", qvp_, srv_->log(), qv_test::kWaitLimit, "Q"));
  for (const auto& a : asked) EXPECT_EQ(1, a->open_now());
  EXPECT_EQ(1, piece.open_now());
  // Past every challenge's turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const idle_crowd spoken("10.64.1.1", qvp_, 1, challenge_request(kUser));
  EXPECT_EQ(0, open_in({&piece}, 0));
  for (const auto& a : asked) EXPECT_EQ(1, a->open_now());
  const idle_crowd spoken_again("10.65.1.1", qvp_, 1, challenge_request(kUser));
  EXPECT_EQ(0, open_in({asked[0].get()}, 0));
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(1, asked[i]->open_now()) << i;
  EXPECT_EQ(1, spoken.open_now());
  EXPECT_EQ(1, spoken_again.open_now());
}

// The start of a TLS client's hello: a handshake record's header, the rest still to come.
const char kTlsHelloStart[] = "\x16\x03\x01\x00";

// A connection from src to port that has sent head and waits for the rest of it, or -1.
int speaking_from(const std::string& src, int port, const std::string& head) {
  const int fd = connect_from(src, "127.0.0.1", port);
  if (fd >= 0 &&
      send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// A piece outranks silence, and silent connections push out only each other: a client that has
// begun to speak (over the plain listener the head of its request, over the TLS one the head of
// its hello: it waits without a thread) keeps its place while silent connections, each from a
// network of its own, fill every other place and three times as many come after it; its
// request is then answered. The newest silent one keeps its place.
TEST_F(PreloginCapInAll, SilentConnectionsGiveTheirPlacesFirst) {
  ASSERT_TRUE(settled_at(0)) << srv_->output();
  int next = 0;  // the silent connections' networks: 10.100, 10.101, ...
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "over plain TCP");
    const std::string request = challenge_request(kUser);
    const std::string head = tls ? std::string(kTlsHelloStart, 4) : request.substr(0, 8);
    const int client = speaking_from(tls ? "10.71.1.71" : "10.70.1.70", tls ? qvps_ : qvp_, head);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(qv_test::wait_until([&] { return taken_by_service(client); }));
    std::vector<std::unique_ptr<idle_crowd>> silent;
    for (int i = 0; i < 60; ++i) {
      ++next;
      silent.push_back(std::make_unique<idle_crowd>("10." + std::to_string(100 + next) + ".1.1",
                                                    i % 2 != 0 ? qvps_ : qvp_, 1));
    }
    std::vector<const idle_crowd*> all;
    for (const auto& c : silent) all.push_back(c.get());
    EXPECT_EQ(19, open_in(all, 19));
    EXPECT_TRUE(qv_test::wait_until([&] { return taken_by_service(silent.back()->fds[0]); }));
    EXPECT_EQ(1, silent.back()->open_now());
    EXPECT_TRUE(still_open(client));
    if (!tls) {
      EXPECT_TRUE(send(client, request.data() + 8, request.size() - 8, MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size() - 8) &&
                  read_reply(client));
    }
    close(client);
    silent.clear();
    ASSERT_TRUE(settled_at(0)) << srv_->output();
  }
}

// The first 60 bytes of a TLS 1.2 client hello of 512 bytes.
const unsigned char kHello60[60] = {
    0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03, 0x5a, 0x11, 0x6c, 0x02,
    0x9e, 0x44, 0x31, 0xd7, 0x08, 0xc2, 0x7b, 0x90, 0x1f, 0x66, 0xe3, 0x25, 0x4a, 0xbd, 0x03,
    0x71, 0x88, 0x5c, 0x0e, 0xf4, 0x39, 0xa2, 0x17, 0x6d, 0xc8, 0x50, 0x2b, 0x94, 0x00, 0x00,
    0x20, 0xc0, 0x2b, 0xc0, 0x2f, 0xc0, 0x2c, 0xc0, 0x30, 0xcc, 0xa9, 0xcc, 0xa8, 0xc0, 0x13};

// A flood of connects at one port, or at two in turn, from ever new addresses (127.a.b.c, a from
// 10 to 250, never one the other tests use; or of the network net16 when given, A.B.c.d for
// net16 A.B), as fast as one thread goes or per_s a second, each sending its port's piece (when
// given) once it stands and then nothing: each connection is reset once hold newer ones have
// been started (no TIME_WAIT entries are left), or at once (reset).
class connect_flood {
 public:
  explicit connect_flood(int port, std::string piece = "")
      : connect_flood({port, piece}, {port, piece}, 500, false) {}
  struct target {
    int port;
    std::string piece;
  };
  connect_flood(target a, target b, size_t hold, bool reset, uint32_t net16 = 0, int per_s = 0)
      : targets_{std::move(a), std::move(b)},
        hold_(hold),
        reset_(reset),
        net16_(net16),
        per_s_(per_s),
        thread_([this] { run(); }) {}
  ~connect_flood() {
    stop_ = true;
    thread_.join();
  }
  long started() const { return started_.load(); }

 private:
  void run() {
    sockaddr_in to[2] = {};
    for (int i = 0; i < 2; ++i) {
      to[i].sin_family = AF_INET;
      to[i].sin_port = htons(static_cast<uint16_t>(targets_[i].port));
      to[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    std::vector<int> ring(hold_, -1);
    const linger reset{1, 0};
    unsigned seed = static_cast<unsigned>(targets_[0].port);
    const auto start = clock_type::now();
    for (size_t at = 0; !stop_; at = (at + 1) % ring.size()) {
      if (per_s_ > 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(
                                                  started_.load() * 1000000 / per_s_));
      }
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      const unsigned a = 10 + rand_r(&seed) % 241, b = rand_r(&seed) % 256,
                     c = 1 + rand_r(&seed) % 254;
      from.sin_addr.s_addr = net16_ != 0 ? htonl(net16_ << 16 | b << 8 | c)
                                         : htonl(127u << 24 | a << 16 | b << 8 | c);
      const size_t which = static_cast<size_t>(started_.load() % 2);
      const std::string& piece = targets_[which].piece;
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          (connect(fd, reinterpret_cast<sockaddr*>(&to[which]), sizeof to[which]) != 0 &&
           errno != EINPROGRESS)) {
        close(fd);
        continue;
      }
      if (!piece.empty()) {
        pollfd w{fd, POLLOUT, 0};
        if (poll(&w, 1, 1000) != 1 ||
            send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(piece.size())) {
          close(fd);
          continue;
        }
      }
      started_++;
      if (reset_) {
        close(fd);
        continue;
      }
      if (ring[at] >= 0) close(ring[at]);
      ring[at] = fd;
    }
    for (const int fd : ring) {
      if (fd >= 0) close(fd);
    }
  }
  const target targets_[2];
  const size_t hold_;
  const bool reset_;
  const uint32_t net16_;
  const int per_s_;
  std::atomic<bool> stop_{false};
  std::atomic<long> started_{0};
  std::thread thread_;
};

// The service's threads now, by the kernel's count.
int threads_of(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A flood of connects at one listener leaves the other one served: its logins get in at once,
// whichever listener is flooded; and the flood's connections, which never speak, start no
// threads of the service.
TEST_F(ServiceDaemon, AConnectFloodAtOneListenerLeavesTheOtherServed) {
  const int idle_threads = threads_of(srv_->pid());
  ASSERT_GT(idle_threads, 0);
  for (const bool flood_tls : {false, true}) {
    SCOPED_TRACE(flood_tls ? "the TLS listener flooded" : "the plain listener flooded");
    const connect_flood flood(flood_tls ? qvps_ : qvp_);
    QV_ASSERT_EVENTUALLY(flood.started() >= 5000);
    const std::string out = run_peer(
        !flood_tls, {"--src", flood_tls ? "127.0.9.1" : "127.0.9.2", "logins", kUser, kPasswd,
                     "10", "5000"});
    int ok = -1, fast = -1;
    ASSERT_EQ(2, sscanf(out.c_str(), "ok=%d fast=%d", &ok, &fast)) << out;
    EXPECT_EQ(10, ok) << out;
    EXPECT_EQ(10, fast) << out;
    EXPECT_LT(threads_of(srv_->pid()), idle_threads + 8 + 10);
  }
}

// Connections from 400 networks of their own that send the first byte of a request (so that
// the kernel hands each over at once), beyond the 128 places, each refused (a piece takes no
// piece's place), do not fill the log: some twenty lines a second name such connections, and
// the first one named after some were left out says how many. Named and counted, every
// connection refused, or taking a place, is told.
TEST_F(AwayDaemon, ConnectionsRefusedOrTakingPlacesDoNotFillTheLog) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<idle_crowd>> crowd;
  int made = 0;
  auto one_more = [&] {
    crowd.push_back(std::make_unique<idle_crowd>("", qvp_, 0));
    const int fd = connect_from("10." + std::to_string(20 + made % 200) + "." +
                                    std::to_string(made / 200) + ".1",
                                "127.0.0.1", qvp_);
    if (fd < 0) return;
    crowd.back()->fds.push_back(fd);
    made++;
    EXPECT_EQ(1, send(fd, "Q", 1, MSG_NOSIGNAL));
  };
  for (int i = 0; i < 400; ++i) one_more();
  std::vector<const idle_crowd*> all;
  for (const auto& c : crowd) all.push_back(c.get());
  EXPECT_EQ(128, open_in(all, 128));
  // Each connection beyond the places was refused or took one: named, or counted in a line
  // written with the next one named. One more connection now and then, until every one is.
  const std::string left_out = " lines about peers' connections and logins were left out "
                               "(at most 20 a second";
  long named = 0, counted = 0;
  const bool told = qv_test::wait_until([&] {
    std::istringstream in(read_file(srv_->log()));
    named = counted = 0;
    for (std::string line; std::getline(in, line);) {
      named += line.find("cli_ip=[10.") != std::string::npos &&
               (line.find("takes the place of a connection from [10.") != std::string::npos ||
                line.find("error: too many connections waiting for login") != std::string::npos);
      const size_t at = line.find(left_out);
      if (at != std::string::npos) {
        const size_t num = line.rfind(' ', at - 1);
        counted += std::stol(line.substr(num + 1, at - num - 1));
      }
    }
    if (named + counted >= made - 128 && counted > 0) return true;
    if (named + counted >= made - 128) {
      // Every one named: on a busy machine the connects came slower than the lines' limit.
      // A burst of them at once, and their lines are left out beyond it.
      for (int i = 0; i < 40; ++i) one_more();
    } else {
      one_more();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return false;
  });
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_TRUE(told) << named << " named and " << counted << " counted of " << made - 128;
  EXPECT_EQ(named + counted, made - 128);
  // Twenty a second, and beside them the first line about each network, four a second at most.
  EXPECT_LE(named, (LOG_LIMIT_PER_SEC + LOG_LIMIT_FIRST_PER_SEC) * (seconds + 2))
      << "in " << seconds << " s";
  EXPECT_GT(counted, 0);
  // A client of a network the log has not named for a minute is named when it is refused, also
  // right behind a burst from one network that has taken the second's twenty.
  idle_crowd burst("", qvp_, 0);
  for (int i = 0; i < 2 * LOG_LIMIT_PER_SEC; ++i) {
    const int fd = connect_from("10.240.9." + std::to_string(1 + i), "127.0.0.1", qvp_);
    if (fd < 0) continue;
    burst.fds.push_back(fd);
    EXPECT_EQ(1, send(fd, "Q", 1, MSG_NOSIGNAL));
  }
  EXPECT_TRUE(refused_at_accept("10.250.1.1", qvp_, srv_->log(), qv_test::kWaitLimit, "Q"))
      << read_file(srv_->log());
}

// A flood of connects whose first bytes are a piece of what a thread acts on, never the whole
// of it (one byte, a frame's header without its body, the first 60 bytes of a TLS hello), holds
// no threads either: its connections wait in the lobby as silent ones do, and the logins over
// the other listener and over the flooded one itself get in at once.
TEST_F(ServiceDaemon, AFloodThatSpeaksAPieceStartsNoThreads) {
  const int idle_threads = threads_of(srv_->pid());
  ASSERT_GT(idle_threads, 0);
  struct row {
    const char* name;
    bool tls;
    std::string piece;
  } rows[] = {
      {"one byte", false, "Q"},
      {"a frame's header", false, challenge_request(kUser).substr(0, 8)},
      {"60 bytes of a TLS hello", true,
       std::string(reinterpret_cast<const char*>(kHello60), sizeof kHello60)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const connect_flood flood(r.tls ? qvps_ : qvp_, r.piece);
    QV_ASSERT_EVENTUALLY(flood.started() >= 3000);
    for (const bool tls : {!r.tls, r.tls}) {
      const std::string out = run_peer(tls, {"--src", tls ? "127.0.9.3" : "127.0.9.4", "logins",
                                             kUser, kPasswd, "10", "5000"});
      int ok = -1, fast = -1;
      ASSERT_EQ(2, sscanf(out.c_str(), "ok=%d fast=%d", &ok, &fast)) << out;
      EXPECT_EQ(10, fast) << (tls ? "over TLS: " : "over plain TCP: ") << out;
    }
    EXPECT_LT(threads_of(srv_->pid()), idle_threads + 8 + 10);
  }
}

// Within one address at its share, what has spoken takes the place of what has not, and then
// of what spoke longest ago once its login's turn has passed. Eleven connections send a piece of
// a request: ten hold the address's places and the one that comes to the pool last is closed at
// the accept (a piece takes no piece's place). Ten that send their request whole are answered,
// each taking a piece's place; one more piece is then closed at the accept, as it may take no
// place of one that has spoken; after the turn a login has (2 s at most), one more that speaks
// takes the place of the first that spoke. (The accepting threads take connects side by side,
// in any order, and a slow accept may leave them all queued at once: which piece goes is not
// told, only how many.)
TEST_F(AwayDaemon, WithinOneAddressWhatHasSpokenOutranksTheRest) {
  const std::string src = "10.10.10.1";
  const std::string request = challenge_request(kUser);
  std::vector<int> pieces;
  for (int i = 0; i < 11; ++i) {
    pieces.push_back(speaking_from(src, qvp_, "Q"));
    ASSERT_GE(pieces.back(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto asks = [&](int fd) {
    return fd >= 0 &&
           send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size()) &&
           read_reply(fd);
  };
  const auto open_pieces = [&] {
    int n = 0;
    for (const int fd : pieces) n += still_open(fd) ? 1 : 0;
    return n;
  };
  QV_EXPECT_EVENTUALLY(open_pieces() <= 10);
  EXPECT_EQ(10, open_pieces());
  EXPECT_TRUE(qv_test::wait_until([&] { return refusals_of(srv_->log(), src) == 1; }));
  std::vector<int> spoken;
  for (int i = 0; i < 10; ++i) {
    spoken.push_back(connect_from(src, "127.0.0.1", qvp_));
    EXPECT_TRUE(asks(spoken.back())) << i;
    QV_EXPECT_EVENTUALLY(open_pieces() <= 9 - i);
  }
  EXPECT_TRUE(refused_at_accept_again(src, qvp_, srv_->log(), "Q"));
  for (const int fd : spoken) EXPECT_TRUE(still_open(fd));
  // Past the first one's turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  spoken.push_back(connect_from(src, "127.0.0.1", qvp_));
  EXPECT_TRUE(asks(spoken.back()));
  QV_EXPECT_EVENTUALLY(!still_open(spoken[0]));
  for (size_t i = 1; i < spoken.size(); ++i) EXPECT_TRUE(still_open(spoken[i])) << i;
  for (const int fd : pieces) close(fd);
  for (const int fd : spoken) close(fd);
}

// A TLS client's whole hello (its first record), as Python's TLS makes it; "" when it cannot.
std::string tls_client_hello() {
  int st = -1;
  const std::string hex = run_capture({qv_test::python3(), "-c",
                                       "import ssl, sys\n"
                                       "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                                       "c.check_hostname = False\n"
                                       "c.verify_mode = ssl.CERT_NONE\n"
                                       "i, o = ssl.MemoryBIO(), ssl.MemoryBIO()\n"
                                       "s = c.wrap_bio(i, o)\n"
                                       "try:\n"
                                       "    s.do_handshake()\n"
                                       "except ssl.SSLWantReadError:\n"
                                       "    pass\n"
                                       "sys.stdout.write(o.read().hex())\n"},
                                      &st);
  std::string bytes;
  for (size_t i = 0; st == 0 && i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// The floods a local account can make from the daemon's own machine: connects from ever new
// loopback addresses to both listeners in turn, each sending the row's first bytes to the plain
// and to the TLS listener, kept until 2,000 newer ones have started (or reset at once).
struct flood_kind {
  const char* name;
  std::string plain, tls;
  bool reset;
  bool loopback_kept;  // a loopback client keeps its logins under it
};

std::vector<flood_kind> flood_kinds(const std::string& hello) {
  const std::string piece(reinterpret_cast<const char*>(kHello60), sizeof kHello60);
  return {
      {"silent", "", "", false, true},
      {"one byte", "Q", "\x16", false, true},
      {"60 bytes of a TLS hello", piece, piece, false, true},
      {"junk", "GET / HT", "GET / HT", false, true},
      {"whole units: a challenge request, a TLS hello", challenge_request(kUser), hello, false,
       false},
      {"reset", "", "", true, false},
  };
}

// The service's fixture for logins measured under floods from the loopback network.
class FloodedLogins : public AwayDaemon {
 protected:
  // Ten logins over each listener from the source addresses given, side by side: how many got
  // in within 5 s, each listener's line of the peer's figures into out.
  std::pair<int, int> logins_within_5s(const std::string& plain_src, const std::string& tls_src,
                                       std::string* out) {
    auto one = [&](bool tls, const std::string& src) {
      return std::async(std::launch::async, [this, tls, src] {
        return run_peer(tls, {"--src", src, "logins", kUser, kPasswd, "10", "5000"});
      });
    };
    auto plain = one(false, plain_src);
    auto tls = one(true, tls_src);
    const std::string a = plain.get(), b = tls.get();
    *out = "qvp: " + a + "qvps: " + b;
    int ok = -1, fast_plain = -1, fast_tls = -1;
    EXPECT_EQ(2, sscanf(a.c_str(), "ok=%d fast=%d", &ok, &fast_plain)) << a;
    EXPECT_EQ(2, sscanf(b.c_str(), "ok=%d fast=%d", &ok, &fast_tls)) << b;
    return {fast_plain, fast_tls};
  }
};

// Under each flood a local account can make from loopback addresses, as fast as one thread
// goes, a client from another address of the machine logs in over both listeners, nearly
// every time within 5 s: the account holds the places of one address, a first unit of no kind
// is closed at the accept, and refusals cost the accepting threads little. A loopback
// client keeps its logins too, but under a flood of whole first units, whose connections hold
// its account's places as its own would (the same account floods and logs in here). The
// service's threads stay within the places of one account and the logins' own, beside those
// of connections ending (the flood resets its own, and what has spoken gives its place up once
// its login's turn has passed).
TEST_F(FloodedLogins, FloodsFromTheLoopbackNetworkLeaveOtherAddressesTheirLogins) {
  const std::string hello = tls_client_hello();
  ASSERT_GT(hello.size(), 100u) << "no TLS hello from Python";
  const int idle_threads = threads_of(srv_->pid());
  ASSERT_GT(idle_threads, 0);
  for (const flood_kind& k : flood_kinds(hello)) {
    SCOPED_TRACE(k.name);
    const connect_flood flood({qvp_, k.plain}, {qvps_, k.tls}, 2000, k.reset);
    QV_ASSERT_EVENTUALLY(flood.started() >= 4000);
    std::string out;
    const auto away = logins_within_5s("10.0.9.1", "10.0.9.2", &out);
    EXPECT_GE(away.first, 9) << "from another address: " << out;
    EXPECT_GE(away.second, 9) << "from another address: " << out;
    if (k.loopback_kept) {
      const auto own = logins_within_5s("127.0.9.7", "127.0.9.8", &out);
      EXPECT_GE(own.first, 9) << "from the loopback network: " << out;
      EXPECT_GE(own.second, 9) << "from the loopback network: " << out;
    }
    EXPECT_LT(threads_of(srv_->pid()), idle_threads + 10 + 10 + 10);
  }
}

// Under floods from many addresses of one network (10.1.0.0/16), 2,000 connects a second (a
// pace the sanitizer build refuses on a busy machine; the figures at full speed are measured by
// hand), a client from another network logs in over both listeners nearly every time within
// 5 s: the
// network holds its share of the places, a quarter of them, and takes only its own. The
// service's threads stay within that share and the logins' own, beside those of connections
// ending.
TEST_F(FloodedLogins, FloodsFromOneNetworkLeaveTheOthersTheirLogins) {
  const std::string hello = tls_client_hello();
  ASSERT_GT(hello.size(), 100u) << "no TLS hello from Python";
  const int idle_threads = threads_of(srv_->pid());
  ASSERT_GT(idle_threads, 0);
  for (const flood_kind& k : flood_kinds(hello)) {
    if (k.reset) continue;
    SCOPED_TRACE(k.name);
    const connect_flood flood({qvp_, k.plain}, {qvps_, k.tls}, 2000, false, 10u << 8 | 1u,
                              2000);
    QV_ASSERT_EVENTUALLY(flood.started() >= 4000);
    std::string out;
    const auto away = logins_within_5s("10.9.0.1", "10.9.0.2", &out);
    EXPECT_GE(away.first, 9) << "from another network: " << out;
    EXPECT_GE(away.second, 9) << "from another network: " << out;
    EXPECT_LT(threads_of(srv_->pid()), idle_threads + 32 + 10 + 10);
  }
}

// Connects of another local account (nobody's), each with a whole first unit, from ever new
// loopback addresses and from the machine's other address, 2,000 a second: root logs in from
// both nearly every time within 5 s, for the machine's own connections count by their account.
// (Five failed logins from an address still lock it for every account.)
TEST_F(FloodedLogins, AnotherAccountsFloodLeavesRootItsLogins) {
  const temp_dir t;
  const auto as_nobody = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups"});
    return args;
  };
  int st = -1;
  (void)run_capture(as_nobody({"/bin/true"}), &st);
  if (geteuid() != 0 || st != 0) GTEST_SKIP() << "no other account to flood from";
  // Without the kernel's socket diagnostics the daemon reads the owner of ten accepts a second
  // at most, from the socket tables: a flood's connections then count by their network.
  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) GTEST_SKIP() << "no socket diagnostics here (an emulator passes no such socket)";
  close(diag);
  const std::string hello = tls_client_hello();
  ASSERT_GT(hello.size(), 100u) << "no TLS hello from Python";
  auto hex = [](const std::string& b) {
    std::string h;
    char two[3];
    for (const char c : b) {
      snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
      h += two;
    }
    return h;
  };
  // Connects 2,000 a second, keeping the newest 2,000; the count started so far on each line.
  const std::string flood =
      "import socket, struct, sys, time, random, collections\n"
      "ports = (int(sys.argv[1]), int(sys.argv[2]))\n"
      "first = (bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]))\n"
      "src = sys.argv[5]\n"
      "ring = collections.deque()\n"
      "n, shown = 0, time.monotonic()\n"
      "start = shown\n"
      "while True:\n"
      "    time.sleep(max(0, start + n / 2000 - time.monotonic()))\n"
      "    s = socket.socket()\n"
      "    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
      "    a = src if src != 'lo' else '127.%d.%d.%d' % (\n"
      "        random.randint(10, 250), random.randint(0, 255), random.randint(1, 254))\n"
      "    try:\n"
      "        s.bind((a, 0))\n"
      "        s.connect(('127.0.0.1', ports[n % 2]))\n"
      "        s.sendall(first[n % 2])\n"
      "    except OSError:\n"
      "        s.close()\n"
      "        continue\n"
      "    n += 1\n"
      "    ring.append(s)\n"
      "    if len(ring) > 2000:\n"
      "        ring.popleft().close()\n"
      "    if time.monotonic() - shown > 0.2:\n"
      "        print(n, flush=True)\n"
      "        shown = time.monotonic()\n";
  const std::string own = qv_test::kAwayOwnAddr;
  for (const std::string& src : {std::string("lo"), own}) {
    SCOPED_TRACE("from " + src);
    const std::string log = t.sub("flood-" + src + ".txt");
    program flooder(as_nobody({qv_test::python3(), "-c", flood, std::to_string(qvp_),
                               std::to_string(qvps_), hex(challenge_request(kUser)), hex(hello),
                               src}),
                    log);
    const auto started = [&] {
      std::istringstream in(read_file(log));
      long n = 0;
      for (std::string line; std::getline(in, line);) n = atol(line.c_str());
      return n;
    };
    QV_ASSERT_EVENTUALLY(started() >= 2000);
    const long before = started();
    std::string out;
    const auto root = logins_within_5s(src == "lo" ? "127.0.9.7" : own,
                                       src == "lo" ? "127.0.9.8" : own, &out);
    EXPECT_GE(root.first, 9) << out;
    EXPECT_GE(root.second, 9) << out;
    // The flood still goes on: one that had died would have left the places free. (On a busy
    // machine its process may not have run while the logins did.)
    QV_EXPECT_EVENTUALLY(started() > before);
  }
}

// First bytes that begin nothing a listener serves are closed at the accept: the connection
// gets no thread (none is started for its address) and takes no place (a client of the same
// address, the loopback network, then logs in as it would alone).
TEST_F(PreloginCapInAll, FirstBytesOfNoKindAreClosedAtTheAccept) {
  ASSERT_TRUE(settled_at(0)) << srv_->output();
  const std::string after_login("QV\x01\x0c\x82\x00\x00\x0a\0\0\0\0\0\0\0\0", 16);
  const struct {
    const char* name;
    bool tls;
    std::string bytes;
  } rows[] = {
      {"plain, junk", false, "GET / HT"},
      {"plain, a piece of a TLS hello", false,
       std::string(reinterpret_cast<const char*>(kHello60), sizeof kHello60)},
      {"plain, a request served after a login", false, after_login},
      {"plain, a frame past the cap", false, std::string("QV\x01\x5a\x82\x01\x00\x04", 8)},
      {"TLS, junk", true, "GET / HT"},
      {"TLS, a frame of the plain listener", true, challenge_request(kUser)},
      {"TLS, an alert", true, std::string("\x15\x03\x01\x00\x02\x02\x28", 7)},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row's lines in a second of their own (of the log's time stamps).
    const time_t now = time(nullptr);
    (void)qv_test::wait_until([&] { return time(nullptr) != now; });
    const std::string src = "10.0.3." + std::to_string(10 + n++);
    const int fd = speaking_from(src, r.tls ? qvps_ : qvp_, r.bytes);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, qv_test::kWaitMs));
    char c;
    EXPECT_GE(0, recv(fd, &c, 1, MSG_DONTWAIT));
    close(fd);
    // A login from the same address after it is served; its thread is the address's only one.
    EXPECT_EQ("errno=0\n", peer(r.tls, src, {"init", kUser, kPasswd}));
    EXPECT_EQ(1, threads_started_for(src));
  }
}

// A client whose first request comes a moment after its connect keeps its place under a flood
// of connects that say nothing, however fast they come: they wait in the kernel until they
// speak (or for a second), so that none of them is taken in before the client's request. A
// probe that connects after the flood and is answered shows that the server has had its time
// with the flood's connects.
TEST_F(AwayDaemon, AClientSpeakingAMomentLateKeepsItsPlaceUnderASilentFlood) {
  const std::string request = challenge_request(kUser);
  const auto asks = [&](int fd) {
    return send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size()) &&
           read_reply(fd);
  };
  // Three and a half times the 128 places, each from an address of its own; the client
  // connects once the flood is on (so that it would wait without a thread).
  std::vector<int> flood;
  const auto flood_to = [&](size_t count) {
    while (flood.size() < count) {
      const size_t i = flood.size();
      const int fd = connect_from(
          "10.0." + std::to_string(30 + i / 200) + "." + std::to_string(1 + i % 200),
          "127.0.0.1", qvp_);
      ASSERT_GE(fd, 0);
      flood.push_back(fd);
    }
  };
  flood_to(64);
  const int client = connect_from("10.0.9.5", "127.0.0.1", qvp_);
  ASSERT_GE(client, 0);
  flood_to(448);
  const int probe = connect_from("10.0.9.6", "127.0.0.1", qvp_);
  EXPECT_TRUE(probe >= 0 && asks(probe));
  EXPECT_TRUE(asks(client));
  for (const int fd : flood) close(fd);
  close(probe);
  close(client);
}

// A main user and a low-right user from a per-user file.
class LockOutUsers : public ServiceDaemon {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qv_test::write_file(users_.sub("users.ini"),
                                    "[reader]\npasswd=Rd4lowRights\nwrite_enable=no\n"));
    ServiceDaemon::SetUp();
  }
  std::string extra_ini() const override { return "user_conf=" + users_.sub("users.ini") + "\n"; }
  temp_dir users_;
};

// Two wrong passwords for the main user, then a good login of the low-right user, again and
// again: the fifth failure locks the address all the same (the count is 5), for both users.
TEST_F(LockOutUsers, AGoodLoginOfAnotherUserKeepsTheFailures) {
  std::vector<std::string> steps;
  for (int i = 0; i < 3; ++i) {
    steps.insert(steps.end(),
                 {"init", kUser, "wrong", "init", kUser, "wrong", "init", "reader", "Rd4lowRights"});
  }
  EXPECT_EQ("errno=1\nerrno=1\nerrno=0\nerrno=1\nerrno=1\nerrno=0\nerrno=1\nerrno=2\nerrno=2\n",
            peer(false, "127.0.2.1", steps));
}

// A wrong challenge answer is logged with its key masked: no 40-digit hex key in the log.
TEST_F(ServiceDaemon, AWrongChallengeAnswerIsNotLogged) {
  EXPECT_EQ("errno=1\n", peer(false, "127.0.3.1", {"challenge", kUser, "wrong"}));
  EXPECT_EQ("errno=1\n", peer(true, "127.0.3.2", {"challenge", kUser, "wrong"}));
  EXPECT_EQ("errno=0\n", peer(false, "127.0.3.3", {"challenge", kUser, kPasswd}));
  ASSERT_TRUE(wait_for_text(srv_->log(), "wrong key [***]")) << srv_->output();
  const std::string log = read_file(srv_->log());
  size_t run = 0, longest = 0;
  for (const char ch : log) {
    run = isxdigit(static_cast<unsigned char>(ch)) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 40u) << log;
}

// True when something accepts connections on the IPv6 loopback port.
bool port_listens6(int port) {
  const int fd = connect_from("::1", "::1", port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A peer over IPv6 is counted under its address as written without brackets: the lock-out's
// lines name "::1" and five failures lock it.
TEST(QvsdIpv6, PeerLockedOutUnderItsAddress) {
  if (connect_from("::1", "::1", 9) < 0 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  const temp_dir t;
  const int port = free_port();
  ASSERT_TRUE(qv_test::write_file(t.sub("qvsd.ini"),
                                  "[qvsd]\nqvp_server_addr=::1\nqvp_server_port=" +
                                      std::to_string(port) + "\nuser=" + kUser + "\npasswd=" +
                                      kPasswd + "\n[login]\nlogin_fail_count=5\n"));
  program daemon({qv_test::qvsd_path(), "-q", "-c", t.sub("qvsd.ini"), "-o", t.sub("qvsd.log"), "-l",
                  "verb", "-s", "http_server_port=0", "-s", "debug_server_port=0"},
                 t.sub("console.txt"));
  ASSERT_TRUE(qv_test::wait_until([&] { return port_listens6(port); }))
      << read_file(t.sub("qvsd.log"));
  std::vector<std::string> steps;
  for (int i = 0; i < 5; ++i) steps.insert(steps.end(), {"init", kUser, "wrong"});
  steps.insert(steps.end(), {"init", kUser, kPasswd});
  int st = -1;
  std::vector<std::string> args = {qv_test::python3(),
                                   qv_test::peer_script(),
                                   "::1",
                                   std::to_string(port),
                                   "--src",
                                   "::1",
                                   "run"};
  args.insert(args.end(), steps.begin(), steps.end());
  const std::string out = run_capture(args, &st);
  EXPECT_EQ(0, st) << out;
  EXPECT_EQ("errno=1\nerrno=1\nerrno=1\nerrno=1\nerrno=1\nerrno=2\n", out);
  kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(0, daemon.finish().exit_code);
  const std::string log = read_file(t.sub("qvsd.log"));
  EXPECT_NE(std::string::npos, log.find("ip=[::1] user=[root] err: wrong pwd")) << log;
  EXPECT_NE(std::string::npos, log.find("ip=[::1] user=[root] err: Login failed 5 times")) << log;
  EXPECT_EQ(std::string::npos, log.find("[[::1]]")) << log;
}

}  // namespace
