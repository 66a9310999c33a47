// Dispatch of the network handle by kind, whole-length transfers, close and the small state calls.
#include "libnet/net_handle.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libnet/internal/net_mem.h"
#include "libnet/net_connect.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/network/os_serial.h"
#include "libpal/network/os_socket.h"
#include "libssl/libssl.h"

namespace {

net_ssl_read_fn g_ssl_read_proc = nullptr;
net_ssl_write_fn g_ssl_write_proc = nullptr;

// Named-pipe ends. A server end reads once its connection check passes (nothing has to happen
// first on this platform); a failed read is logged and reported as nothing read, as the shell's
// line reads expect. A client end waits for the reply at most the handle's read time-out (none
// when 0), so a server that never answers cannot hold the client forever.
int npipe_read(net_handle* nc, void* buf, int len) {
  if (nc->type == NET_PIPE_SRV_TYPE) {
    auto* s = static_cast<os_name_pipe_srv*>(nc->obj.ptr);
    if (os_name_pipe_srv_ready() != 0) return 0;
    const ssize_t r = os_name_pipe_srv_read(s, buf, static_cast<size_t>(len));
    if (r < 0) {
      LOG_AT(LV_VERB | LOG_F_ERRNO, "net", "os_name_pipe_srv_read error: ");
      return 0;
    }
    return static_cast<int>(r);
  }
  PL_CHK_ASSERT_T("net", nc->type == NET_PIPE_CLI_TYPE, "nc->type == NET_PIPE_CLI_TYPE", -1);
  auto* c = static_cast<os_name_pipe_cli*>(nc->obj.ptr);
  if (c == nullptr) return -1;
  if (nc->read_timeout > 0) {
    pollfd p{.fd = c->rfd, .events = POLLIN, .revents = 0};
    const uint64_t start = os_clock_ms();
    for (;;) {
      const uint64_t spent = os_clock_ms() - start;
      if (spent >= static_cast<uint64_t>(nc->read_timeout)) {
        ERRP_SET(&nc->errp, VERR_TIMEOUT, nullptr);
        return 0;
      }
      const int r = poll(&p, 1, nc->read_timeout - static_cast<int>(spent));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) {
        const int eno = errno;
        ERRP_SET(&nc->errp, os_verr_get(eno), "%s", os_errno_msg(eno));
        return -1;
      }
    }
  }
  const ssize_t r = os_name_pipe_cli_read(c, buf, static_cast<size_t>(len));
  return r < 0 ? -1 : static_cast<int>(r);
}

int npipe_write(net_handle* nc, const void* data, int len) {
  ssize_t r = -1;
  if (nc->type == NET_PIPE_SRV_TYPE) {
    r = os_name_pipe_srv_write(static_cast<os_name_pipe_srv*>(nc->obj.ptr), data,
                               static_cast<size_t>(len));
  } else {
    PL_CHK_ASSERT_T("net", nc->type == NET_PIPE_CLI_TYPE, "nc->type == NET_PIPE_CLI_TYPE", -1);
    r = os_name_pipe_cli_write(static_cast<os_name_pipe_cli*>(nc->obj.ptr), data,
                               static_cast<size_t>(len));
  }
  return r < 0 ? -1 : static_cast<int>(r);
}

int stdin_read(void* buf, int len) {
  ssize_t r = ::read(STDIN_FILENO, buf, static_cast<size_t>(len));
  return r < 0 ? -1 : static_cast<int>(r);
}

int stdout_write(const void* data, int len) {
  size_t n = fwrite(data, 1, static_cast<size_t>(len), stdout);
  fflush(stdout);
  return n == static_cast<size_t>(len) ? len : -1;
}

}  // namespace

net_mem* net_mem_new() {
  auto* m = static_cast<net_mem*>(os_malloc0(sizeof(net_mem)));
  if (m == nullptr) return nullptr;
  if (mem_buf_init(&m->buf, 4096) != 0) {
    os_free(m);
    return nullptr;
  }
  return m;
}

void net_mem_free(net_mem* m) {
  if (m == nullptr) return;
  mem_buf_exit(&m->buf);
  os_free(m);
}

int net_mem_read(net_mem* m, void* buf, int len) {
  m->wcount = 0;
  if (len <= 0 || m->rpos >= m->buf.len) return 0;
  uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(len), m->buf.len - m->rpos);
  memcpy(buf, m->buf.data + m->rpos, n);
  m->rpos += n;
  return static_cast<int>(n);
}

int net_mem_write(net_mem* m, const void* data, int len) {
  if (len < 0) return -1;
  if (m->rpos != 0) {
    mem_buf_reset(&m->buf);
    m->rpos = 0;
  }
  if (mem_buf_append(&m->buf, data, static_cast<uint64_t>(len)) != 0) return -1;
  m->wcount += static_cast<uint64_t>(len);
  return len;
}

void net_ssl_set_default_procs(net_ssl_read_fn rd, net_ssl_write_fn wr) {
  g_ssl_read_proc = rd;
  g_ssl_write_proc = wr;
}

void net_set_ssl_proc(net_handle* nc, net_ssl_read_fn rd, net_ssl_write_fn wr) {
  nc->ssl_read_proc = rd;
  nc->ssl_write_proc = wr;
}

int net_ssl_read_proc(net_handle* nc, void* buf, int len) {
  if (nc->ssl_read_proc != nullptr) return nc->ssl_read_proc(nc, buf, len);
  PL_CHK_ASSERT_T("net", g_ssl_read_proc != nullptr, "g_ssl_read_proc!=NULL", -1);
  return g_ssl_read_proc(nc, buf, len);
}

int net_ssl_write_proc(net_handle* nc, const void* data, int len) {
  if (nc->ssl_write_proc != nullptr) return nc->ssl_write_proc(nc, data, len);
  PL_CHK_ASSERT_T("net", g_ssl_write_proc != nullptr, "g_ssl_write_proc!=NULL", -1);
  return g_ssl_write_proc(nc, data, len);
}

int net_read(net_handle* nc, void* buf, int len) {
  switch (nc->type) {
    case NET_SOCKET_TYPE:
    case NET_SOCKET2_TYPE:
      return nc->ssl != nullptr ? net_ssl_read_proc(nc, buf, len) : net_sock_read(nc, buf, len);
    case NET_STDIO_TYPE:
      return stdin_read(buf, len);
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return npipe_read(nc, buf, len);
    case NET_SERIAL_TYPE:
      return os_serial_read(static_cast<int>(nc->obj.fd), buf, static_cast<size_t>(len),
                            nc->read_timeout);
    case NET_MEM_TYPE:
      return nc->obj.mem != nullptr ? net_mem_read(nc->obj.mem, buf, len) : -1;
    default:
      return -1;
  }
}

int net_write(net_handle* nc, const void* data, int len) {
  if (len == 0) return 0;
  switch (nc->type) {
    case NET_SOCKET_TYPE:
    case NET_SOCKET2_TYPE:
      return nc->ssl != nullptr ? net_ssl_write_proc(nc, data, len)
                                : net_sock_write(nc, data, len);
    case NET_STDIO_TYPE:
      return stdout_write(data, len);
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return npipe_write(nc, data, len);
    case NET_SERIAL_TYPE:
      return os_serial_write(static_cast<int>(nc->obj.fd), data, static_cast<size_t>(len));
    case NET_MEM_TYPE:
      return nc->obj.mem != nullptr ? net_mem_write(nc->obj.mem, data, len) : -1;
    default:
      return -1;
  }
}

int net_writev(net_handle* nc, const iovec* iov, int n) {
  if ((nc->type == NET_SOCKET_TYPE || nc->type == NET_SOCKET2_TYPE) && nc->ssl == nullptr)
    return net_sock_writev(nc, iov, n);
  int done = 0;
  for (int i = 0; i < n; i++) {
    const int len = static_cast<int>(iov[i].iov_len);
    const int r = net_write(nc, iov[i].iov_base, len);
    if (r < 0) return done > 0 ? done : -1;
    done += r;
    if (r != len) break;
  }
  return done;
}

int net_readn_chunk(net_handle* nc, void* buf, int len, int chunk) {
  auto* p = static_cast<uint8_t*>(buf);
  int done = 0;
  while (done < len) {
    int n = len - done;
    if (chunk > 0) n = std::min(n, chunk);
    int r = net_read(nc, p + done, n);
    if (r <= 0) return -1;
    done += r;
  }
  return len;
}

int net_writen_chunk(net_handle* nc, const void* data, int len, int chunk) {
  const auto* p = static_cast<const uint8_t*>(data);
  int done = 0;
  while (done < len) {
    int n = len - done;
    if (chunk > 0) n = std::min(n, chunk);
    int r = net_write(nc, p + done, n);
    if (r <= 0) return -1;
    done += r;
  }
  return len;
}

int net_readn(net_handle* nc, void* buf, int len) {
  return net_readn_chunk(nc, buf, len, nc->chunk_size);
}

int net_writen(net_handle* nc, const void* data, int len) {
  return net_writen_chunk(nc, data, len, nc->chunk_size);
}

void net_clear(net_handle* nc) {
  nc->eof = 0;
  nc->req_stop.store(0);
}

void net_stop(net_handle* nc) { nc->req_stop.store(1); }

namespace {

void recv_buffer_free(net_handle* nc) {
  os_free(nc->recv_buf);
  nc->recv_buf = nullptr;
  nc->recv_cap = 0;
  nc->recv_pos = 0;
  nc->recv_end = 0;
}

}  // namespace

int net_set_recv_buffer(net_handle* nc, uint32_t size) {
  if ((nc->type != NET_SOCKET_TYPE && nc->type != NET_SOCKET2_TYPE) || size > (1U << 20)) return -1;
  if (size == 0) {
    if (net_recv_pending(nc) != 0) return -1;
    recv_buffer_free(nc);
    return 0;
  }
  if (size == nc->recv_cap) return 0;
  if (nc->recv_buf != nullptr) {
    if (net_recv_pending(nc) > size) return -1;
    auto* b = static_cast<uint8_t*>(os_malloc(size));
    if (b == nullptr) return -1;
    const uint32_t n = net_recv_pending(nc);
    memcpy(b, nc->recv_buf + nc->recv_pos, n);
    os_free(nc->recv_buf);
    nc->recv_buf = b;
    nc->recv_pos = 0;
    nc->recv_end = n;
  }
  nc->recv_cap = size;
  return 0;
}

void net_move(net_handle* to, net_handle* from) {
  if (to->recv_buf != nullptr) recv_buffer_free(to);
  to->recv_buf = std::exchange(from->recv_buf, nullptr);
  to->recv_cap = std::exchange(from->recv_cap, 0);
  to->recv_pos = std::exchange(from->recv_pos, 0);
  to->recv_end = std::exchange(from->recv_end, 0);
  to->type = from->type;
  to->obj = from->obj;
  to->ssl = std::exchange(from->ssl, nullptr);
  from->obj.sock = 0;
  to->read_timeout = from->read_timeout;
  to->chunk_size = from->chunk_size;
  to->errp = from->errp;
  to->eof = from->eof;
  to->req_stop.store(from->req_stop.load());
  to->sent_bytes.store(from->sent_bytes.load());
  to->abort_hook = from->abort_hook;
  to->ssl_read_proc = from->ssl_read_proc;
  to->ssl_write_proc = from->ssl_write_proc;
}

int net_close(net_handle* nc) {
  net_clear(nc);
  switch (nc->type) {
    case NET_SOCKET_TYPE:
    case NET_SOCKET2_TYPE:
      if (nc->ssl != nullptr) {
        ssl_context_close(nc->ssl);
        nc->ssl = nullptr;
      }
      if (nc->obj.sock != 0) sock_close(nc->obj.sock);
      nc->obj.sock = 0;
      recv_buffer_free(nc);
      return 0;
    case NET_STDIO_TYPE:
    case NET_PIPE_SRV_TYPE:
    case NET_PIPE_CLI_TYPE:
      return 0;
    case NET_SERIAL_TYPE:
      return -1;
    case NET_MEM_TYPE:
      net_mem_free(nc->obj.mem);
      nc->obj.mem = nullptr;
      return 0;
    default:
      return -1;
  }
}

const char* net_errmsg(const net_handle* nc) {
  return errp_get_msg(&nc->errp);
}

int net_shutdown(net_handle* nc, int direction) {
  if (nc->type != NET_SOCKET_TYPE) return -1;
  return os_socket_kill(nc->obj.sock, direction);
}

int net_hold_writes(net_handle* nc, int on) {
  if ((nc->type != NET_SOCKET_TYPE && nc->type != NET_SOCKET2_TYPE) || nc->obj.sock == 0) return -1;
  const int v = on != 0 ? 1 : 0;
  return setsockopt(static_cast<int>(nc->obj.sock - 1), IPPROTO_TCP, TCP_CORK, &v, sizeof v) == 0
             ? 0
             : -1;
}
