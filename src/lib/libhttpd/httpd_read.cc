// Reading one request: the buffered input with its overall deadline, the request line, the
// header lines, path cleaning, the Basic credentials and the query variables.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "libhttpd/internal/httpd_int.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "liblog/liblog.h"

namespace {

constexpr const char* kTag = "httpd";
// Longest line kept; the rest of a longer line is read and dropped, and counts against the
// request head's limit.
constexpr int kLineMax = 8192;

// Refills the read buffer: the bytes read, 0 when the input ended, the deadline passed or the
// peer went away.
int refill(httpd_req* req) {
  int64_t left = req->deadline - static_cast<int64_t>(os_clock_ms());
  if (left <= 0) return 0;
  const int saved = req->nc.read_timeout;
  req->nc.read_timeout = static_cast<int32_t>(left < saved ? left : saved);
  int n = net_read_avail(&req->nc, req->read_buf, 4096, left < 200 ? static_cast<int>(left) : 200);
  req->nc.read_timeout = saved;
  if (n <= 0) return 0;
  req->read_count = n;
  req->read_pos = 0;
  return n;
}

// One byte: 0-255, or -1 when the input ended.
int next_byte(httpd_req* req) {
  if (req->read_count <= 0 && refill(req) <= 0) return -1;
  req->read_count--;
  return static_cast<unsigned char>(req->read_buf[req->read_pos++]);
}

// Reads one line into buf (kLineMax + 1 bytes): the line ends at LF or a byte with the high bit
// set; CR bytes are dropped. The bytes consumed go to *used. -1 when the input ended before
// anything came, else the line length.
int read_line(httpd_req* req, char* buf, size_t* used) {
  int n = 0;
  bool any = false;
  for (;;) {
    int c = next_byte(req);
    if (c < 0) {
      if (!any) return -1;
      break;
    }
    any = true;
    ++*used;
    if (c == '\n' || c >= 0x80) break;
    if (c == '\r') continue;
    if (n < kLineMax) buf[n++] = static_cast<char>(c);
    if (*used > HTTPD_MAX_HEAD) break;
  }
  buf[n] = '\0';
  return n;
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes standard base64 into out (at most cap bytes); stops at the first character outside
// the alphabet. The decoded length.
int b64_decode(const char* in, unsigned char* out, int cap) {
  int n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (const char* p = in; *p != '\0'; ++p) {
    int v = b64_value(static_cast<unsigned char>(*p));
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n >= cap) break;
      out[n++] = static_cast<unsigned char>((acc >> bits) & 0xff);
    }
  }
  return n;
}

void parse_auth(httpd_req* req, const char* value) {
  if (std::strncmp(value, "Basic ", 6) != 0) return;
  const char* p = value + 6;
  while (*p == ' ' || *p == '\t') ++p;
  unsigned char dec[HTTPD_MAX_AUTH + 1];
  int n = b64_decode(p, dec, HTTPD_MAX_AUTH);
  dec[n] = '\0';
  req->request.auth_length = n;
  auto* text = reinterpret_cast<char*>(dec);
  // A NUL inside the decoded bytes ends the user or password there, as for any C text.
  char* colon = static_cast<char*>(std::memchr(text, ':', static_cast<size_t>(n)));
  if (colon != nullptr) *colon = '\0';
  snprintf(req->request.auth_user, sizeof(req->request.auth_user), "%.127s", text);
  if (colon != nullptr) {
    snprintf(req->request.auth_password, sizeof(req->request.auth_password), "%.127s", colon + 1);
  }
}

// Strict Content-Length: digits only, no overflow, at most HTTPD_MAX_BODY.
bool content_length_ok(const char* value) {
  while (*value == ' ' || *value == '\t') ++value;
  if (*value == '\0') return false;
  uint64_t v = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\t') {
      for (; *p != '\0'; ++p) {
        if (*p != ' ' && *p != '\t') return false;
      }
      break;
    }
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > HTTPD_MAX_BODY) return false;
  }
  return true;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void parse_query(httpd_req* req) {
  std::string_view q(req->request.query);
  size_t pos = 0;
  while (pos < q.size()) {
    size_t amp = q.find('&', pos);
    bool last = amp == std::string_view::npos;
    std::string_view pair = q.substr(pos, last ? std::string_view::npos : amp - pos);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      std::string name(pair.substr(0, eq));
      httpdVarAdd(req, name.c_str(), url_decode(pair.substr(eq + 1)).c_str());
    } else if (!last) {
      std::string name(pair);
      httpdVarAdd(req, name.c_str(), "");
    }
    if (last) break;
    pos = amp + 1;
  }
}

// A header value without the blanks around it. A value that does not fit becomes "?", which
// names no origin: cut short, it could have matched ours.
void copy_value(char* dst, size_t size, const char* value) {
  while (*value == ' ' || *value == '\t') ++value;
  size_t n = std::strlen(value);
  while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) --n;
  if (n >= size) {
    snprintf(dst, size, "%s", "?");
    return;
  }
  std::memcpy(dst, value, n);
  dst[n] = '\0';
}

void preset_response(httpd_req* req) {
  req->response.headers_sent = 0;
  snprintf(req->response.headers, sizeof(req->response.headers), "Server: MAVEX Http Server\r\n");
  snprintf(req->response.response, sizeof(req->response.response), "200 Output Follows\r\n");
  snprintf(req->response.content_type, sizeof(req->response.content_type), "text/html\r\n");
}

// The request line; -1 for an unknown method (answered here).
int parse_request_line(httpd_server* server, httpd_req* req, const char* line) {
  const char* p = line;
  char method[16];
  size_t m = 0;
  while (std::isalpha(static_cast<unsigned char>(*p)) != 0) {
    if (m < sizeof(method) - 1) method[m++] = *p;
    ++p;
  }
  method[m] = '\0';
  if (strcasecmp(method, "GET") == 0) {
    req->request.method = HTTP_GET;
  } else if (strcasecmp(method, "POST") == 0) {
    req->request.method = HTTP_POST;
  } else {
    LOGV(kTag, "r->request.method [%s] invalid\n", method);
    httpdReplyRaw(req, "\n<B>ERROR : Method Not Implemented</B>\n\n");
    httpdReplyRaw(req, method);
    httpd_int::error_log(server, req, "error", "Invalid method received");
    return -1;
  }
  while (*p == ' ' || *p == '\t') ++p;
  size_t n = 0;
  while (*p != '\0' && *p != ' ') {
    if (n < sizeof(req->request.path) - 1) {
      req->request.path[n++] = *p;
    } else {
      req->request.target_too_long = 1;
    }
    ++p;
  }
  req->request.path[n] = '\0';
  while (*p == ' ') ++p;
  req->request.version = std::strncmp(p, "HTTP/1.0", 8) == 0 ? 1 : 2;
  return 0;
}

int read_request(httpd_server* server, httpd_req* req) {
  preset_response(req);
  req->deadline = static_cast<int64_t>(os_clock_ms()) +
                  (server->deadline_ms > 0 ? server->deadline_ms : HTTPD_REQUEST_DEADLINE_MS);
  char line[kLineMax + 1];
  size_t used = 0;
  bool first = true;
  bool complete = false;
  for (;;) {
    int n = read_line(req, line, &used);
    if (used > HTTPD_MAX_HEAD) {
      LOGD(kTag, "request head over %zu bytes from %s\n", HTTPD_MAX_HEAD, req->client_addr);
      return -1;
    }
    if (n < 0) break;
    if (n == 0) {
      complete = true;
      break;
    }
    if (first) {
      first = false;
      if (parse_request_line(server, req, line) < 0) return -1;
      continue;
    }
    if (std::strncmp(line, "Authorization: ", 15) == 0) {
      parse_auth(req, line + 15);
    } else if (std::strncmp(line, "Host: ", 6) == 0) {
      snprintf(req->request.host, sizeof(req->request.host), "%.1023s", line + 6);
    } else if (std::strncmp(line, "Accept-Encoding:", 16) == 0) {
      const char* v = line + 16;
      while (*v == ' ') ++v;
      if (std::strncmp(v, "gzip", 4) == 0) req->request.gzip = 1;
    } else if (strncasecmp(line, "Origin:", 7) == 0) {
      copy_value(req->request.origin, sizeof(req->request.origin), line + 7);
    } else if (strncasecmp(line, "Referer:", 8) == 0) {
      copy_value(req->request.referer, sizeof(req->request.referer), line + 8);
    } else if (strncasecmp(line, "Content-Length:", 15) == 0) {
      if (!content_length_ok(line + 15)) {
        LOGD(kTag, "bad or oversized Content-Length from %s\n", req->client_addr);
        return -1;
      }
    }
  }
  // A head cut off by the deadline is refused: a client that keeps trickling bytes must not keep
  // the connection, and half a head is not a request.
  if (!complete && !first && static_cast<int64_t>(os_clock_ms()) >= req->deadline) {
    LOGD(kTag, "request from %s not complete within %d ms\n", req->client_addr,
         server->deadline_ms);
    return -1;
  }
  // A target that was cut is refused whole: the cut could have ended a command or a value
  // anywhere.
  if (req->request.target_too_long != 0) {
    LOGD(kTag, "request target from %s longer than %zu bytes\n", req->client_addr,
         sizeof(req->request.path) - 1);
    httpd_int::send_414(server, req);
    return -1;
  }
  // The query is cut off first and kept as received; only the path is cleaned.
  char* q = std::strchr(req->request.path, '?');
  if (q != nullptr) {
    *q = '\0';
    snprintf(req->request.query, sizeof(req->request.query), "%s", q + 1);
    parse_query(req);
  }
  httpdCleanPath(req->request.path);
  return 0;
}

}  // namespace

void httpdCleanPath(char* path) {
  // Works on components: "" and "." vanish, ".." removes the previous component and never climbs
  // above the root. A trailing slash is kept (an index request).
  std::string_view in(path);
  if (in.empty()) return;
  bool absolute = in[0] == '/';
  char out[1024];
  size_t o = 0;
  size_t stack[512];
  size_t depth = 0;
  size_t i = 0;
  bool trailing = false;
  while (i < in.size()) {
    size_t j = in.find('/', i);
    if (j == std::string_view::npos) j = in.size();
    std::string_view comp = in.substr(i, j - i);
    trailing = j < in.size();
    if (comp.empty() || comp == ".") {
      trailing = true;
    } else if (comp == "..") {
      if (depth > 0) o = stack[--depth];
      trailing = true;
    } else {
      if (depth < 512) stack[depth++] = o;
      if (o > 0 || absolute) out[o++] = '/';
      size_t n = comp.size() < sizeof(out) - 2 - o ? comp.size() : sizeof(out) - 2 - o;
      std::memcpy(out + o, comp.data(), n);
      o += n;
    }
    i = j + 1;
  }
  if (o == 0 && absolute) {
    out[o++] = '/';
  } else if (trailing && (o > 0 || absolute) && o < sizeof(out) - 1) {
    out[o++] = '/';
  }
  out[o] = '\0';
  std::memcpy(path, out, o + 1);
}

int httpdReadRequest(httpd_server* server, httpd_req* req) {
  if (server == nullptr || req == nullptr) return -1;
  return pl_border(-1, [&] { return read_request(server, req); });
}

int httpdReadBytes(httpd_req* req, void* buf, int len) {
  auto* out = static_cast<unsigned char*>(buf);
  for (int i = 0; i < len; ++i) {
    int c = next_byte(req);
    if (c < 0) return 0;
    out[i] = static_cast<unsigned char>(c);
  }
  return 1;
}
