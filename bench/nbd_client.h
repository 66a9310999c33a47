// A minimal client of the block-export protocol for the benchmarks that measure against nbdkit:
// the peer pays for no client library at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace qv_bench {

// The smallest client of the block-export protocol: the fixed newstyle handshake with the
// default export, then simple read requests one at a time.
class nbd_client {
 public:
  // Called with the reason when the server breaks the protocol; must not return.
  using fail_fn = void (*)(const char* why);
  nbd_client(int port, fail_fn fail) : fail_(fail) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail_("nbd connect");
    uint8_t hello[18];
    get(hello, sizeof hello);
    if (memcmp(hello, "NBDMAGICIHAVEOPT", 16) != 0) fail_("nbd: not a fixed newstyle server");
    const bool no_zeroes = (hello[17] & 2) != 0;
    uint8_t opt[20] = {0, 0, 0, static_cast<uint8_t>(no_zeroes ? 3 : 1)};
    memcpy(opt + 4, "IHAVEOPT", 8);
    opt[15] = 1;  // NBD_OPT_EXPORT_NAME with an empty name
    put(opt, sizeof opt);
    uint8_t info[10 + 124];
    get(info, no_zeroes ? 10 : sizeof info);
  }
  ~nbd_client() {
    uint8_t req[28] = {0x25, 0x60, 0x95, 0x13, 0, 0, 0, 2};  // NBD_CMD_DISC
    put(req, sizeof req);
    close(fd_);
  }
  nbd_client(const nbd_client&) = delete;
  nbd_client& operator=(const nbd_client&) = delete;

  void pread(void* buf, uint32_t len, uint64_t offset) {
    uint8_t req[28] = {0x25, 0x60, 0x95, 0x13};
    be(req + 8, ++cookie_, 8);
    be(req + 16, offset, 8);
    be(req + 24, len, 4);
    put(req, sizeof req);
    uint8_t rep[16];
    get(rep, sizeof rep);
    if (rep[0] != 0x67 || rep[1] != 0x44 || rep[2] != 0x66 || rep[3] != 0x98 ||
        (rep[4] | rep[5] | rep[6] | rep[7]) != 0) {
      fail_("nbd: bad reply");
    }
    get(buf, len);
  }

 private:
  static void be(uint8_t* p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
  }
  void put(const void* p, size_t n) {
    if (::send(fd_, p, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) fail_("nbd send");
  }
  void get(void* p, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t r = ::recv(fd_, static_cast<uint8_t*>(p) + done, n - done, 0);
      if (r <= 0) fail_("nbd recv");
      done += static_cast<size_t>(r);
    }
  }
  fail_fn fail_;
  int fd_ = -1;
  uint64_t cookie_ = 0;
};

}  // namespace qv_bench
