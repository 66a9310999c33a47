// The block-export peer's own client library (libnbd) as the benchmarks use it against nbdkit:
// one connection, one request in flight, measured in this process after its connect as our
// client library is, so that neither side pays for a program's start or its handshake.
#pragma once

#include <libnbd.h>

#include <cstdint>
#include <string>

namespace qv_bench {

class nbd_client {
 public:
  // Called with the reason when a call fails; must not return.
  using fail_fn = void (*)(const char* why);
  // Connects to the default export of the server on 127.0.0.1:port.
  nbd_client(int port, fail_fn fail) : fail_(fail) {
    h_ = nbd_create();
    if (h_ == nullptr) fail_(nbd_get_error());
    if (nbd_connect_tcp(h_, "127.0.0.1", std::to_string(port).c_str()) != 0) check(-1);
  }
  ~nbd_client() {
    (void)nbd_shutdown(h_, 0);
    nbd_close(h_);
  }
  nbd_client(const nbd_client&) = delete;
  nbd_client& operator=(const nbd_client&) = delete;

  int64_t size() {
    const int64_t n = nbd_get_size(h_);
    check(n < 0 ? -1 : 0);
    return n;
  }
  void pread(void* buf, size_t len, uint64_t offset) { check(nbd_pread(h_, buf, len, offset, 0)); }
  void pwrite(const void* buf, size_t len, uint64_t offset) {
    check(nbd_pwrite(h_, buf, len, offset, 0));
  }
  // The largest request the server takes (libnbd's own bound when it says none).
  int64_t max_request() {
    const int64_t n = nbd_get_block_size(h_, LIBNBD_SIZE_MAXIMUM);
    return n > 0 ? n : 32 << 20;
  }

 private:
  void check(int rc) {
    if (rc != 0) fail_(nbd_get_error());
  }
  fail_fn fail_;
  nbd_handle* h_ = nullptr;
};

}  // namespace qv_bench
