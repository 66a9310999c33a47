// Socket transfers of the network handle: non-blocking receives and sends with bounded waits, so
// that a stop request, the caller's abort hook and the handle's time-out are all seen within one
// wait slice (300 ms reading, 500 ms writing).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "libnet/net_handle.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/network/os_socket.h"
#include "liblog/liblog.h"

namespace {

constexpr int kReadSliceMs = 300;
constexpr int kWriteSliceMs = 500;

bool stop_requested(net_handle* nc) {
  return std::atomic_ref<int32_t>(nc->req_stop).load() != 0;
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

}  // namespace

int net_sock_read(net_handle* nc, void* buf, int len) {
  const uint64_t start = os_clock_ms();
  if (nc->type == NET_STDIO_TYPE) {
    ssize_t r = ::read(STDIN_FILENO, buf, static_cast<size_t>(len));
    return r < 0 ? -1 : static_cast<int>(r);
  }
  if (nc->eof != 0) {
    ERRP_SET(&nc->errp, VERR_NET_CONNECTION_RESET, nullptr);
    return -1;
  }
  auto* p = static_cast<uint8_t*>(buf);
  const int slice = std::clamp(nc->read_timeout, 0, kReadSliceMs);
  int done = 0;
  bool readable = false;  // what the previous wait reported
  while (done < len) {
    errno = 0;
    int r = os_socket_recv(nc->obj.sock, p + done, static_cast<size_t>(len - done));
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
    // Nothing came. A receive of nothing right after the socket was reported readable, with no
    // error, is the peer's close.
    for (;;) {
      if (readable && errno == 0) {
        nc->eof = 1;
        return done;
      }
      if (stop_requested(nc) || aborted(nc)) return set_cancelled(nc);
      const int w = os_socket_wait_impl(nc->obj.sock, 1, slice);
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

int net_sock_write(net_handle* nc, const void* data, int len) {
  const uint64_t start = os_clock_ms();
  if (nc->type == NET_STDIO_TYPE) {
    size_t n = fwrite(data, 1, static_cast<size_t>(len), stdout);
    fflush(stdout);
    (void)n;
    return len;
  }
  if (nc->eof != 0) {
    ERRP_SET(&nc->errp, VERR_NET_CONNECTION_RESET, nullptr);
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  const int slice = std::clamp(nc->read_timeout, 0, kWriteSliceMs);
  int done = 0;
  bool writable = false;
  while (done < len) {
    errno = 0;
    int r = os_socket_send(nc->obj.sock, p + done, static_cast<size_t>(len - done));
    if (r < 0) {
      const int eno = errno;
      set_errno_status(nc, eno);
      LOGV("net", "socket_send error [%d] [%s]\n", eno, os_errno_msg(eno));
      return -1;
    }
    if (r > 0) {
      done += r;
      continue;
    }
    for (;;) {
      if (writable && errno == 0) {
        nc->eof = 1;
        return done;
      }
      if (stop_requested(nc)) return set_cancelled(nc);
      const int w = os_socket_wait_impl(nc->obj.sock, 2, slice);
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
  return len;
}
