// The one-shot HTTP GET.
#include "libnet/net_http.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "libnet/net_handle.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_util.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/speed.h"
#include "liblog/liblog.h"

namespace {

constexpr int kPiece = 32768;

// The value of a "Content-Length:" header line (name without case), read after any blanks that
// follow the colon; -1 for other lines.
int64_t content_length(const char* line) {
  static constexpr char kName[] = "Content-Length:";
  if (strncasecmp(line, kName, sizeof(kName) - 1) != 0) return -1;
  const char* v = line + sizeof(kName) - 1;
  while (*v == ' ' || *v == '\t') v++;
  return str_atoi(v);
}

}  // namespace

void* http_bcat(const char* url, size_t* len, int timeout_ms, const int32_t* progress) {
  *len = 0;
  net_handle nc{};
  if (net_open_timeout(&nc, url, timeout_ms) != 0) return nullptr;
  char ubuf[URL_BUF_SIZE];
  str_url u;
  if (url_parser(&u, ubuf, sizeof(ubuf), url) != 0) {
    (void)net_close(&nc);
    return nullptr;
  }
  auto* buf = static_cast<char*>(os_malloc(kPiece));
  if (buf == nullptr) {
    (void)net_close(&nc);
    return nullptr;
  }
  int64_t length = -1;
  bool ok = str_sprintf_s(buf, kPiece, "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n",
                          *u.path != '\0' ? u.path : "/", u.host) < kPiece &&
            net_write(&nc, buf, static_cast<int>(strlen(buf))) > 0;
  if (ok) {
    int n = net_gets(&nc, buf, kPiece);
    if (n <= 0) {
      LOGE("net", "net_gets failed");
      ok = false;
    } else if (strcmp(buf, "HTTP/1.1 200 OK") != 0) {
      LOGE("net", "%s", buf);
      ok = false;
    }
  }
  while (ok) {
    int n = net_gets(&nc, buf, kPiece);
    if (n < 0) ok = false;
    if (n <= 0) break;
    const int64_t v = content_length(buf);
    if (v >= 0) length = v;
  }
  if (ok && length < 0) {
    LOGE("net", "Don't know file length");
    ok = false;
  }
  mem_buf body;
  mem_buf_init0(&body);
  int64_t remain = ok ? length : -1;
  if (ok) {
    speed_ctx* meter = nullptr;
    if (progress != nullptr && *progress != 0) {
      speed_param p{4, static_cast<uint64_t>(length), nullptr};
      meter = speed_new(&p);
    }
    const uint64_t start = os_clock_ms();
    while (remain > 0) {
      const int want = static_cast<int>(std::min<int64_t>(remain, kPiece));
      int n = net_read(&nc, buf, want);
      if (n > 0) {
        if (meter != nullptr) speed_show(meter, static_cast<uint64_t>(n));
        if (mem_buf_append(&body, buf, static_cast<uint64_t>(n)) != 0) break;
        remain -= n;
      } else if (n == 0) {
        if (os_clock_ms() - start >= static_cast<uint64_t>(timeout_ms)) break;
      } else {
        LOGE("net", "net_read error=%d\n", n);
        break;
      }
    }
    speed_free(meter);
  }
  os_free(buf);
  (void)net_close(&nc);
  if (remain != 0) {
    mem_buf_exit(&body);
    return nullptr;
  }
  // The body keeps a zero byte after it (room for http_bcat_str).
  if (body.data == nullptr && mem_buf_realloc(&body, 1) != 0) return nullptr;
  body.data[body.len] = 0;
  *len = body.len;
  return body.data;
}

char* http_bcat_str(const char* url, int timeout_ms, const int32_t* progress) {
  size_t len = 0;
  return static_cast<char*>(http_bcat(url, &len, timeout_ms, progress));
}

int http_bcat_file(const char* url, const char* path, int timeout_ms, const int32_t* progress) {
  size_t len = 0;
  void* data = http_bcat(url, &len, timeout_ms, progress);
  if (data == nullptr) return -1;
  int r = os_file_write_bin(path, data, len);
  os_free(data);
  return r;
}
