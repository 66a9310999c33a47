// Line input, formatted output, the link-speed probe and address texts of the network handle.
// Line reads take one byte per net_read, so nothing past the line is consumed.
#include <cstdarg>
#include <cstring>

#include "libnet/net_handle.h"
#include "libpal/env/clock.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/string/str_safe.h"

int net_getc(net_handle* nc, int* got) {
  uint8_t c = 0;
  *got = 0;
  int r = net_read(nc, &c, 1);
  if (r < 0) return -1;
  if (r == 0) return 0;
  *got = 1;
  return c;
}

int net_put_nul(net_handle* nc) {
  const uint8_t z = 0;
  return net_write(nc, &z, 1);
}

int net_read_avail(net_handle* nc, void* buf, int len, int short_ms) {
  if (len == 0) return 0;
  auto* p = static_cast<uint8_t*>(buf);
  int r = net_read(nc, p, 1);
  if (r <= 0) return r < 0 ? -1 : 0;
  if (len == 1) return 1;
  const int saved = nc->read_timeout;
  nc->read_timeout = short_ms;
  r = net_read(nc, p + 1, len - 1);
  nc->read_timeout = saved;
  return r < 0 ? r : 1 + r;
}

namespace {

// Reads a text ended by a zero byte, nothing, or (when lines) a line feed. Bytes past the room
// are read and dropped; a text that did not fit gives -1.
int read_text(net_handle* nc, char* buf, int size, bool lines) {
  if (size <= 0) return -1;
  buf[0] = '\0';
  int got = 0;
  int c = net_getc(nc, &got);
  if (c < 0) return -1;
  if (got == 0) return 0;
  if ((lines && c == '\n') || c == 0) return 1;
  int n = 0;
  bool overflow = false;
  for (;;) {
    if (n < size - 1) {
      buf[n++] = static_cast<char>(c);
    } else {
      overflow = true;
    }
    c = net_getc(nc, &got);
    if (c < 0) return -1;
    if (got == 0 || c == 0 || (lines && c == '\n')) break;
  }
  if (overflow) {
    buf[0] = '\0';
    return -1;
  }
  buf[n] = '\0';
  // Carriage returns are deleted wherever they stand.
  char* w = buf;
  for (const char* r = buf; *r != '\0'; r++) {
    if (*r != '\r') *w++ = *r;
  }
  *w = '\0';
  return static_cast<int>(w - buf);
}

// A pipe server end connects its client before the first byte (the open waits for one).
bool pipe_client_missing(net_handle* nc) {
  return nc->type == NET_PIPE_SRV_TYPE &&
         !os_name_pipe_srv_is_connected(static_cast<os_name_pipe_srv*>(nc->obj.ptr));
}

}  // namespace

int net_gets(net_handle* nc, char* buf, int size) {
  if (pipe_client_missing(nc)) {
    if (size > 0) buf[0] = '\0';
    return 0;
  }
  return read_text(nc, buf, size, true);
}

int net_gets_nul(net_handle* nc, char* buf, int size) {
  if (pipe_client_missing(nc)) {
    if (size > 0) buf[0] = '\0';
    return 0;
  }
  return read_text(nc, buf, size, false);
}

int net_printf(net_handle* nc, const char* fmt, ...) {
  char text[8192];
  va_list ap;
  va_start(ap, fmt);
  int n = str_vsprintf_s2(text, sizeof(text), fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  return net_write(nc, text, static_cast<int>(strlen(text)));
}

int net_measure_rtt_bs(int (*probe)(void* arg), void* arg, double* avg_ms) {
  uint64_t total = 0;
  for (int i = 0; i < 3; i++) {
    const uint64_t t0 = os_clock_ms();
    if (probe(arg) < 0) return -1;
    total += os_clock_ms() - t0;
    if (i < 2) os_sleep_ms(100);
  }
  const double avg = static_cast<double>(total) / 3.0;
  if (avg_ms != nullptr) *avg_ms = avg;
  if (avg < 2.0) return 0x200000;
  if (avg > 100.0) return 0x4000;
  return 0x10000;
}

char* net_addr_cstr(const os_ipaddr* addr, char* buf, size_t size) {
  return os_ipaddr_cstr(addr, buf, size);
}

char* net_addr_ip_cstr(const os_ipaddr* addr, char* buf, size_t size) {
  os_ipaddr_cstr(addr, buf, size);
  char* colon = strrchr(buf, ':');
  if (colon != nullptr) *colon = '\0';
  return buf;
}

void net_addr_copy(const os_ipaddr* addr, os_ipaddr* copy) {
  os_ipaddr_copy(copy, addr);
}
