// The transports' own ceilings on this machine, one thread sending and one receiving over a fresh
// loopback TCP connection. The TLS loop is plain mbed TLS with nothing else on the path (no
// file, no framing, no codec); both ends take the library's default suite list and the given
// certificate and key, as the daemon and the client library do, so they agree on the same
// suite. The plain stream sends a file's bytes as they are read from it in pieces, over plain
// TCP. A benchmark divides its transfer rate by one of these to see how much of the transport's
// speed it keeps. Either may also go in turns: the receiver asks for each piece with one byte and
// the sender reads or makes the piece only then, as with one request in flight, so that neither
// end works while the other does.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qv_bench {

// One end's mbed TLS state on a connected descriptor.
class tls_loop_end {
 public:
  tls_loop_end(int fd, bool server, const std::string& crt, const std::string& key) : fd_(fd) {
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_x509_crt_init(&crt_);
    mbedtls_pk_init(&key_);
    const char pers[] = "tls_loop";
    ok_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                reinterpret_cast<const unsigned char*>(pers), sizeof pers) == 0 &&
          mbedtls_ssl_config_defaults(&conf_,
                                      server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                      MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ok_ && server) {
      ok_ = mbedtls_x509_crt_parse_file(&crt_, crt.c_str()) == 0 &&
            mbedtls_pk_parse_keyfile(&key_, key.c_str(), nullptr) == 0 &&
            mbedtls_ssl_conf_own_cert(&conf_, &crt_, &key_) == 0;
    }
    if (!ok_) return;
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
    ok_ = mbedtls_ssl_setup(&ssl_, &conf_) == 0;
    mbedtls_ssl_set_bio(&ssl_, &fd_, send_fd, recv_fd, nullptr);
  }
  ~tls_loop_end() {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    mbedtls_x509_crt_free(&crt_);
    mbedtls_pk_free(&key_);
    ::close(fd_);
  }
  tls_loop_end(const tls_loop_end&) = delete;
  tls_loop_end& operator=(const tls_loop_end&) = delete;

  bool handshake() {
    if (!ok_) return false;
    int r = 0;
    while ((r = mbedtls_ssl_handshake(&ssl_)) != 0) {
      if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) return false;
    }
    return true;
  }
  bool write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
      const int r = mbedtls_ssl_write(&ssl_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Up to n bytes, one record's worth at most: the count, or 0 when the connection failed.
  size_t read_some(uint8_t* p, size_t n) {
    const int r = mbedtls_ssl_read(&ssl_, p, n);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  std::string suite() { return mbedtls_ssl_get_ciphersuite(&ssl_); }

 private:
  static int send_fd(void* ctx, const unsigned char* p, size_t n) {
    const ssize_t r = ::send(*static_cast<int*>(ctx), p, n, MSG_NOSIGNAL);
    return r < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : static_cast<int>(r);
  }
  static int recv_fd(void* ctx, unsigned char* p, size_t n) {
    const ssize_t r = ::recv(*static_cast<int*>(ctx), p, n, 0);
    return r < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : static_cast<int>(r);
  }
  int fd_;
  bool ok_ = false;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_entropy_context entropy_;
  mbedtls_x509_crt crt_;
  mbedtls_pk_context key_;
};

struct tls_loop_result {
  double secs = 0;  // from the end of the client's handshake to the last byte read; 0 on failure
  std::string suite;
};

// A fresh loopback connection: *cfd the connecting end, *sfd the accepted one. false when it
// could not be made (nothing left open).
inline bool loopback_connection(int* cfd, int* sfd) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(lfd, 1) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    if (lfd >= 0) ::close(lfd);
    return false;
  }
  *cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*cfd < 0 || ::connect(*cfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (*cfd >= 0) ::close(*cfd);
    ::close(lfd);
    return false;
  }
  *sfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  if (*sfd < 0) {
    ::close(*cfd);
    return false;
  }
  return true;
}

// The first bytes of the file at path sent from a server thread to this thread over a fresh
// loopback connection: the server reads pieces of piece bytes and sends each whole, this thread
// receives into a buffer of the same size; in turns, each piece after a one-byte ask. Seconds
// from the connection to the last byte read, or 0 on failure.
inline double tcp_file_stream(const std::string& path, uint64_t bytes, size_t piece,
                              bool turns = false) {
  int cfd = -1, sfd = -1;
  if (!loopback_connection(&cfd, &sfd)) return 0;
  bool sent = false;
  std::thread server([&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> buf(piece);
    bool ok = fd >= 0;
    for (uint64_t off = 0; ok && off < bytes;) {
      char ask = 0;
      if (turns && ::recv(sfd, &ask, 1, MSG_WAITALL) != 1) break;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes - off, piece));
      const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
      ok = n > 0;
      for (ssize_t done = 0; ok && done < n;) {
        const ssize_t w = ::send(sfd, buf.data() + done, static_cast<size_t>(n - done),
                                 MSG_NOSIGNAL);
        ok = w > 0;
        done += w;
      }
      if (ok) off += static_cast<uint64_t>(n);
      sent = off == bytes;
    }
    if (fd >= 0) ::close(fd);
    ::close(sfd);
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<uint8_t> buf(piece);
  uint64_t got = 0;
  while (got < bytes) {
    const char ask = 1;
    if (turns && ::send(cfd, &ask, 1, MSG_NOSIGNAL) != 1) break;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes - got, piece));
    const ssize_t n = ::recv(cfd, buf.data(), want, MSG_WAITALL);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(cfd);
  server.join();
  return sent && got == bytes ? secs : 0;
}

// bytes sent from a server thread to this thread over a fresh loopback connection, written in
// pieces of piece bytes and read into a buffer of the same size; in turns, each piece after a
// one-byte ask over the session.
inline tls_loop_result tls_loop(const std::string& crt, const std::string& key, uint64_t bytes,
                                size_t piece, bool turns = false) {
  tls_loop_result out;
  int cfd = -1, sfd = -1;
  if (!loopback_connection(&cfd, &sfd)) return out;
  bool sent = false;
  std::thread server([&] {
    tls_loop_end s(sfd, true, crt, key);
    if (!s.handshake()) return;
    std::vector<uint8_t> buf(piece);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    for (uint64_t left = bytes; left > 0;) {
      uint8_t ask = 0;
      if (turns && s.read_some(&ask, 1) != 1) return;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece));
      if (!s.write_all(buf.data(), n)) return;
      left -= n;
    }
    sent = true;
  });
  {
    tls_loop_end c(cfd, false, crt, key);
    if (c.handshake()) {
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<uint8_t> buf(piece);
      uint64_t got = 0;
      const uint8_t ask = 1;
      while (got < bytes) {
        if (turns && !c.write_all(&ask, 1)) break;
        // One piece: read until it is whole, a record at a time.
        const uint64_t end = got + std::min<uint64_t>(bytes - got, piece);
        while (got < end) {
          const size_t n = c.read_some(buf.data(), static_cast<size_t>(end - got));
          if (n == 0) break;
          got += n;
        }
        if (got < end) break;
      }
      if (got == bytes) {
        out.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        out.suite = c.suite();
      }
    }
  }
  server.join();
  if (!sent) out.secs = 0;
  return out;
}

}  // namespace qv_bench
