// What the lobby reads of a connection's first bytes, over a loopback TCP connection: for the
// plain and the TLS listener, nothing, pieces of a header, a whole header with a piece of its
// unit, the whole unit, first bytes that begin none of its kind (known from the first wrong
// byte), and a peer that ends before its unit is whole or resets the connection; and where an
// accepted connection comes from for its place.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "libpal/network/os_socket.h"
#include "libqvsd/internal/sd_srv_int.h"
#include "support/emulator.h"
#include "support/fork_child.h"
#include "support/loopback_listener.h"
#include "support/wait_until.h"

namespace {

// A connected loopback pair: the client's and the server's descriptors.
struct tcp_pair {
  int client = -1, server = -1;
  tcp_pair() {
    const qv_test::loopback_listener lsn(4);
    if (lsn.fd < 0) return;
    client = lsn.connect_one();
    if (client >= 0) server = lsn.accept_one();
  }
  ~tcp_pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  uint64_t sock() const { return static_cast<uint64_t>(server) + 1; }
  // Sends bytes and waits until the server's side holds them all (queued).
  bool send_all(const std::string& bytes, size_t queued) const {
    return send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size()) &&
           qv_test::wait_until([&] {
             int n = 0;
             return ioctl(server, FIONREAD, &n) == 0 && static_cast<size_t>(n) >= queued;
           });
  }
};

const char* name_of(srv_first s) {
  switch (s) {
    case srv_first::nothing: return "nothing";
    case srv_first::part: return "part";
    case srv_first::whole: return "whole";
    case srv_first::gone: return "gone";
    case srv_first::foreign: return "foreign";
  }
  return "?";
}

TEST(SrvFirstBytes, TellsWhenTheFirstUnitIsWholeOrOfNoKind) {
  // A frame header whose message is 10 bytes long (12 padded: a frame of 16 bytes), and a TLS
  // record header of a 300-byte body.
  const std::string frame("QV\x01\x5a\x82\x00\x00\x0a", 8);
  const std::string record("\x16\x03\x01\x01\x2c", 5);
  struct row {
    const char* name;
    bool tls;
    std::string bytes;  // sent before the look
    bool end;           // the client then ends its side
    srv_first want;
    uint32_t need;
  } rows[] = {
      {"plain, nothing", false, "", false, srv_first::nothing, 8},
      {"plain, a byte", false, "Q", false, srv_first::part, 8},
      {"plain, the header", false, frame, false, srv_first::part, 16},
      {"plain, all but a byte", false, frame + std::string(7, '\0'), false, srv_first::part, 16},
      {"plain, the frame", false, frame + std::string(8, '\0'), false, srv_first::whole, 16},
      {"plain, the frame and more", false, frame + std::string(20, '\0'), false, srv_first::whole,
       16},
      {"plain, a bad magic", false, std::string("XV\x01\x01\x00\x00\x00\x10", 8), false,
       srv_first::foreign, 8},
      {"plain, a frame past the cap", false, std::string("QV\x01\x01\x00\x01\x00\x04", 8), false,
       srv_first::foreign, 8},
      {"plain, a frame of no length", false, std::string("QV\x01\x01\x00\x00\x00\x00", 8), false,
       srv_first::foreign, 8},
      {"plain, junk", false, "GET / HT", false, srv_first::foreign, 8},
      {"plain, a byte of junk", false, "G", false, srv_first::foreign, 8},
      {"plain, a request served after a login", false,
       std::string("QV\x01\x0c\x82\x00\x00\x0a", 8) + std::string(8, '\0'), false,
       srv_first::foreign, 8},
      {"plain, a code of no request", false, std::string("QV\x01", 3) + "\xee", false,
       srv_first::foreign, 8},
      {"plain, 60 bytes of a TLS hello", false, record + std::string(55, '\x01'), false,
       srv_first::foreign, 8},
      {"plain, a piece, then the end", false, frame, true, srv_first::gone, 16},
      {"plain, a byte, then the end", false, "Q", true, srv_first::gone, 8},
      {"plain, the frame, then the end", false, frame + std::string(8, '\0'), true,
       srv_first::whole, 16},
      {"plain, the end", false, "", true, srv_first::gone, 8},
      {"TLS, nothing", true, "", false, srv_first::nothing, 5},
      {"TLS, four bytes", true, record.substr(0, 4), false, srv_first::part, 5},
      {"TLS, the record header", true, record, false, srv_first::part, 305},
      {"TLS, 60 bytes", true, record + std::string(55, '\x01'), false, srv_first::part, 305},
      {"TLS, the record", true, record + std::string(300, '\x01'), false, srv_first::whole, 305},
      {"TLS, a record past the largest", true, std::string("\x16\x03\x01\x48\x01", 5), false,
       srv_first::foreign, 5},
      {"TLS, an empty record", true, std::string("\x16\x03\x01\x00\x00", 5), false,
       srv_first::foreign, 5},
      {"TLS, an alert", true, std::string("\x15\x03\x01\x00\x02\x02\x28", 7), false,
       srv_first::foreign, 5},
      {"TLS, a frame of the plain listener", true, frame + std::string(8, '\0'), false,
       srv_first::foreign, 5},
      {"TLS, junk", true, "GET / HT", false, srv_first::foreign, 5},
      {"TLS, a byte of junk", true, "G", false, srv_first::foreign, 5},
      {"TLS, a version of no kind", true, std::string("\x16\x09", 2), false, srv_first::foreign, 5},
      {"TLS, 60 bytes, then the end", true, record + std::string(55, '\x01'), true,
       srv_first::gone, 305},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const tcp_pair p;
    ASSERT_GE(p.server, 0);
    ASSERT_TRUE(p.send_all(r.bytes, r.bytes.size()));
    if (r.end) {
      ASSERT_EQ(0, shutdown(p.client, SHUT_WR));
      ASSERT_TRUE(qv_test::wait_until([&] {
        char c;
        return r.bytes.empty() ? recv(p.server, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0
                               : os_socket_peer_ended(p.sock()) == 1;
      }));
    }
    uint32_t need = 0;
    EXPECT_STREQ(name_of(r.want), name_of(srv_first_bytes(p.sock(), r.tls, &need)));
    EXPECT_EQ(r.need, need);
  }
  // A reset before a word.
  tcp_pair p;
  ASSERT_GE(p.client, 0);
  const linger reset{1, 0};
  ASSERT_EQ(0, setsockopt(p.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset));
  close(p.client);
  p.client = -1;
  uint32_t need = 0;
  EXPECT_TRUE(qv_test::wait_until(
      [&] { return srv_first_bytes(p.sock(), false, &need) == srv_first::gone; }));
}

// Where the accepted connection sock from comes from, as the accept finds it, or where the
// kernel's diagnostics cannot be asked (an emulator) as a reading of the socket tables names it.
srv_owner stranger_of_accepted(uint64_t sock, const os_ipaddr* from, srv_stranger* who,
                               uint32_t* uid) {
  const srv_owner o = srv_stranger_for(sock, from, who, uid);
  if (o != srv_owner::tables) return o;
  os_tcp_owners* reading = os_tcp_owners_read();
  uint32_t owner = 0;
  const int found = os_tcp_owners_connecting(reading, sock, from, &owner);
  os_tcp_owners_free(reading);
  return srv_stranger_by_owner(found, owner, from, who, uid);
}

// Where an accepted connection comes from: from the machine itself, the local account that owns
// the connecting socket (this test's own, and run as root another account's too); once that
// socket is closed, nobody (the connection is gone); from any other address, its networks,
// without a look at the kernel's sockets.
TEST(SrvStrangerFor, AConnectionFromTheMachineItselfIsItsLocalAccount) {
  tcp_pair p;
  ASSERT_GE(p.server, 0);
  // The peer's address and port, as the accept gives them.
  os_ipaddr peer{};
  ASSERT_NE(0, os_socket_peer(p.sock(), &peer));
  srv_stranger who;
  uint32_t uid = 12345;
  const auto lookup = [&](const os_ipaddr* from) {
    return stranger_of_accepted(p.sock(), from, &who, &uid);
  };
  ASSERT_EQ(srv_owner::known, lookup(&peer));
  EXPECT_EQ(geteuid(), uid);
  ASSERT_EQ(1, who.levels);
  EXPECT_EQ(srv_stranger_of_account(geteuid()).net[0].key, who.net[0].key);
  // The connecting socket closed by its owner names no one: the connection is gone.
  close(p.client);
  p.client = -1;
  EXPECT_TRUE(qv_test::wait_until([&] { return lookup(&peer) == srv_owner::gone; }));
  // Another account's connection is that account's (run as root: nobody's, made by a child;
  // natively only, since the emulator aborts a forked child of a threaded process that starts a
  // thread, as the child's signal set-up does).
  if (geteuid() == 0 && qv_test::emulator() == nullptr) {
    const qv_test::loopback_listener lsn(4);
    ASSERT_GE(lsn.fd, 0);
    srv_owner found = srv_owner::gone;
    uint32_t other = 12345;
    const qv_test::child_result r = qv_test::run_child(
        [&](int ready) {
          // A socket is its maker's: made once the account is nobody's.
          if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
          const int c = lsn.connect_one();
          if (c < 0) _exit(1);
          (void)!write(ready, "r", 1);
          char b;
          (void)!read(c, &b, 1);  // until the parent closes its end
        },
        [&](pid_t) {
          const int fd = lsn.accept_one();
          const uint64_t sock = static_cast<uint64_t>(fd) + 1;
          os_ipaddr from{};
          if (fd >= 0 && os_socket_peer(sock, &from) != 0) {
            found = stranger_of_accepted(sock, &from, &who, &other);
          }
          if (fd >= 0) close(fd);
        });
    EXPECT_EQ(0, r.exit_code) << r.output;
    EXPECT_EQ(srv_owner::known, found);
    EXPECT_EQ(65534u, other);
  }
  // Another machine's address: its networks.
  os_ipaddr away{};
  ASSERT_EQ(1, os_ipaddr_ip_cstr_set(&away, "192.0.2.7", 0));
  ASSERT_EQ(srv_owner::known, srv_stranger_for(p.sock(), &away, &who, &uid));
  EXPECT_EQ(3, who.levels);
  EXPECT_EQ(srv_stranger_of(&away).net[0].key, who.net[0].key);
}

}  // namespace
