// Socket transfers of the network handle: non-blocking receives and sends with bounded waits, so
// that a stop request, the caller's abort hook and the handle's time-out are all seen within one
// wait slice (300 ms reading, 500 ms writing). A transfer tries the socket first and waits only
// when it would block; a message in pieces goes out in one gathered send, and a handle with a
// receive buffer reads from it first and fills it in the same call that fills the reader's.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libnet/net_handle.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/network/os_socket.h"
#include "liblog/liblog.h"

namespace {

constexpr int kReadSliceMs = 300;
constexpr int kWriteSliceMs = 500;

bool stop_requested(net_handle* nc) {
  return nc->req_stop.load() != 0;
}

bool aborted(net_handle* nc) {
  net_abort_hook* h = nc->abort_hook;
  if (h == nullptr) return false;
  if (std::atomic_ref<uint32_t>(h->stop).load() != 0) return true;
  return h->callback != nullptr && h->callback(h->user, nc->read_timeout) != 0;
}

void set_errno_status(net_handle* nc, int eno) {
  ERRP_SET(&nc->errp, os_verr_get(eno), "%s", os_errno_msg(eno));
}

int set_cancelled(net_handle* nc) {
  os_set_errno_verr(VERR_CANCELLED);
  ERRP_SET(&nc->errp, VERR_CANCELLED, nullptr);
  return -1;
}

uint64_t elapsed_since(uint64_t start) {
  return os_clock_ms() - start;
}

// One bounded wait for the socket to become readable (flags 1) or writable (flags 2), as
// os_socket_wait_impl reports it; the socket's pending error is only asked for when the wait
// timed out or reported an error or hang-up (a clean readiness report carries none), which
// saves a call on every wait of a busy connection.
int wait_ready(uint64_t sock, int flags, int ms) {
  const int fd = static_cast<int>(sock - 1);
  pollfd pf{fd, static_cast<short>(((flags & 1) != 0 ? POLLIN : 0) | ((flags & 2) != 0 ? POLLOUT : 0)),
            0};
  const int r = poll(&pf, 1, ms < 0 ? -1 : ms);
  if (r <= 0 || (pf.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    // The rare cases take the full check with nothing more to wait for.
    if (r < 0 && errno == EINTR) return 0;
    return os_socket_wait_impl(sock, flags, 0);
  }
  int bits = 0;
  if ((pf.revents & POLLIN) != 0 && (flags & 1) != 0) bits |= 1;
  if ((pf.revents & POLLOUT) != 0 && (flags & 2) != 0) bits |= 2;
  return bits;
}

// The largest number of pieces one gathered send takes.
constexpr int kMaxPieces = 8;

// Sends the pieces (total bytes in all) with as few calls as the socket takes: the count sent,
// fewer on time-out, or -1; the waits, stop and time-out as net_sock_write describes.
int send_pieces(net_handle* nc, const iovec* iov, int n, int total) {
  const uint64_t start = os_clock_ms();
  if (nc->eof != 0) {
    ERRP_SET(&nc->errp, VERR_NET_CONNECTION_RESET, nullptr);
    return -1;
  }
  iovec left[kMaxPieces];
  int first = 0;
  int count = 0;
  for (int i = 0; i < n; i++) {
    if (iov[i].iov_len != 0) left[count++] = iov[i];
  }
  const int slice = std::clamp(nc->read_timeout, 0, kWriteSliceMs);
  int done = 0;
  bool writable = false;
  while (done < total) {
    errno = 0;
    int r = count - first == 1
                ? os_socket_send(nc->obj.sock, left[first].iov_base, left[first].iov_len)
                : os_socket_sendv(nc->obj.sock, left + first, count - first);
    if (r < 0) {
      const int eno = errno;
      set_errno_status(nc, eno);
      LOGV("net", "socket_send error [%d] [%s]\n", eno, os_errno_msg(eno));
      return -1;
    }
    if (r > 0) {
      done += r;
      nc->sent_bytes.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
      auto moved = static_cast<size_t>(r);
      while (first < count && moved >= left[first].iov_len) moved -= left[first++].iov_len;
      if (first < count) {
        left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + moved;
        left[first].iov_len -= moved;
      }
      continue;
    }
    for (;;) {
      if (writable && errno == 0) {
        nc->eof = 1;
        return done;
      }
      if (stop_requested(nc)) return set_cancelled(nc);
      const int w = wait_ready(nc->obj.sock, 2, slice);
      if (w < 0) {
        const int eno = errno;
        set_errno_status(nc, eno);
        LOGV("net", "socket_wait error [%d] [%s]\n", eno, os_errno_msg(eno));
        return -1;
      }
      if (elapsed_since(start) >= static_cast<uint64_t>(std::max(nc->read_timeout, 0))) {
        ERRP_SET(&nc->errp, VERR_TIMEOUT, nullptr);
        return done;
      }
      writable = (w & 2) != 0;
      if (writable) break;
      errno = EAGAIN;
    }
  }
  return total;
}

// Takes up to len buffered bytes of the handle's receive buffer into p: the count taken.
int take_buffered(net_handle* nc, uint8_t* p, int len) {
  const auto n = static_cast<uint32_t>(std::min<int64_t>(len, net_recv_pending(nc)));
  if (n == 0) return 0;
  memcpy(p, nc->recv_buf + nc->recv_pos, n);
  nc->recv_pos += n;
  if (nc->recv_pos == nc->recv_end) nc->recv_pos = nc->recv_end = 0;
  return static_cast<int>(n);
}

// The handle's receive buffer, made on first use: false when it has none (no capacity set, or no
// memory for it).
bool recv_buffer_ready(net_handle* nc) {
  if (nc->recv_cap != 0 && nc->recv_buf == nullptr)
    nc->recv_buf = static_cast<uint8_t*>(os_malloc(nc->recv_cap));
  return nc->recv_buf != nullptr;
}

// One receive of up to len bytes into p (os_socket_recv's results). With a receive buffer, the
// same call also fills the buffer behind p, so that what the socket holds beyond len is kept for
// the next read; the buffer is empty when this is called. Without memory for the buffer the
// receive takes only what is asked.
int recv_some(net_handle* nc, uint8_t* p, int len) {
  if (!recv_buffer_ready(nc)) return os_socket_recv(nc->obj.sock, p, static_cast<size_t>(len));
  iovec iov[2] = {{p, static_cast<size_t>(len)}, {nc->recv_buf, nc->recv_cap}};
  const ssize_t r = ::readv(static_cast<int>(nc->obj.sock - 1), iov, 2);
  if (r < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  if (r <= len) return static_cast<int>(r);
  nc->recv_pos = 0;
  nc->recv_end = static_cast<uint32_t>(r - len);
  return len;
}

// net_sock_read; with wait_first the first step is the wait for bytes (skipped when the
// receive buffer holds some).
int sock_read(net_handle* nc, void* buf, int len, bool wait_first) {
  const uint64_t start = os_clock_ms();
  if (nc->type == NET_STDIO_TYPE) {
    ssize_t r = ::read(STDIN_FILENO, buf, static_cast<size_t>(len));
    return r < 0 ? -1 : static_cast<int>(r);
  }
  auto* p = static_cast<uint8_t*>(buf);
  int done = take_buffered(nc, p, len);
  if (done == len) return len;
  if (nc->eof != 0) {
    // Bytes the buffer held before the peer's close are still the peer's.
    if (done > 0) return done;
    ERRP_SET(&nc->errp, VERR_NET_CONNECTION_RESET, nullptr);
    return -1;
  }
  if (done > 0) wait_first = false;
  const int slice = std::clamp(nc->read_timeout, 0, kReadSliceMs);
  bool readable = false;  // what the previous wait reported
  while (done < len) {
    if (wait_first) {
      wait_first = false;
      errno = EAGAIN;
    } else {
      errno = 0;
      const int r = recv_some(nc, p + done, len - done);
      if (r < 0) {
        const int eno = errno;
        set_errno_status(nc, eno);
        LOGV("net", "socket_recv error [%d] [%s]\n", eno, os_errno_msg(eno));
        return -1;
      }
      if (r > 0) {
        done += r;
        continue;
      }
    }
    // Nothing came. A receive of nothing right after the socket was reported readable, with no
    // error, is the peer's close.
    for (;;) {
      if (readable && errno == 0) {
        nc->eof = 1;
        return done;
      }
      if (stop_requested(nc) || aborted(nc)) return set_cancelled(nc);
      const int w = wait_ready(nc->obj.sock, 1, slice);
      if (w < 0) {
        const int eno = errno;
        set_errno_status(nc, eno);
        LOGV("net", "socket_wait error [%d] [%s]\n", eno, os_errno_msg(eno));
        return done;
      }
      if (elapsed_since(start) >= static_cast<uint64_t>(std::max(nc->read_timeout, 0))) {
        ERRP_SET(&nc->errp, VERR_TIMEOUT, nullptr);
        return done;
      }
      readable = (w & 1) != 0;
      if (readable) break;
      errno = EAGAIN;
    }
  }
  return len;
}

}  // namespace

int net_sock_read(net_handle* nc, void* buf, int len) { return sock_read(nc, buf, len, false); }

int net_spin_for_bytes(net_handle* nc, uint64_t spin_ns) {
  if ((nc->type != NET_SOCKET_TYPE && nc->type != NET_SOCKET2_TYPE) || nc->obj.sock == 0 ||
      nc->recv_cap == 0) {
    return 0;
  }
  if (nc->eof != 0 || net_recv_pending(nc) != 0) return 1;
  if (!recv_buffer_ready(nc)) return 0;
  static const bool many = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  const int fd = static_cast<int>(nc->obj.sock - 1);
  const uint64_t t0 = os_clock_ns();
  do {
    const ssize_t r = ::recv(fd, nc->recv_buf, nc->recv_cap, MSG_DONTWAIT);
    if (r >= 0) {
      nc->recv_pos = 0;
      nc->recv_end = static_cast<uint32_t>(r);
      return 1;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The receive took the socket's error with it: the handle is ended instead.
      nc->eof = 1;
      return 1;
    }
  } while (many && os_clock_ns() - t0 < spin_ns);
  return 0;
}

int net_read_reply(net_handle* nc, void* buf, int len) {
  if ((nc->type == NET_SOCKET_TYPE || nc->type == NET_SOCKET2_TYPE) && nc->ssl == nullptr)
    return sock_read(nc, buf, len, true);
  return net_read(nc, buf, len);
}

int net_sock_write(net_handle* nc, const void* data, int len) {
  if (nc->type == NET_STDIO_TYPE) {
    size_t n = fwrite(data, 1, static_cast<size_t>(len), stdout);
    fflush(stdout);
    (void)n;
    return len;
  }
  iovec one{const_cast<void*>(data), static_cast<size_t>(len)};
  return send_pieces(nc, &one, 1, len);
}

int net_sock_writev(net_handle* nc, const iovec* iov, int n) {
  size_t total = 0;
  for (int i = 0; i < n; i++) total += iov[i].iov_len;
  if (n < 1 || n > kMaxPieces || total > static_cast<size_t>(INT32_MAX)) {
    errno = EINVAL;
    set_errno_status(nc, EINVAL);
    return -1;
  }
  if (nc->type == NET_STDIO_TYPE) {
    for (int i = 0; i < n; i++) (void)fwrite(iov[i].iov_base, 1, iov[i].iov_len, stdout);
    fflush(stdout);
    return static_cast<int>(total);
  }
  return send_pieces(nc, iov, n, static_cast<int>(total));
}
