// Answering a request: the header block, bodies, templates, the authentication challenge and
// credential check, the error answers, file and static-text answers, and the dispatch of a
// request to its entry.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "libhttpd/internal/httpd_int.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/hash/sha1.h"
#include "liblog/liblog.h"

namespace {

constexpr const char* kTag = "httpd";
constexpr size_t kTemplateMax = 65535;

void write_all(httpd_req* req, const void* data, size_t len) {
  if (len == 0) return;
  // A client may half-close after its request; the end of its input does not end the answer.
  req->nc.eof = 0;
  int r = net_write(&req->nc, data, static_cast<int>(len));
  (void)r;  // a peer that went away ends the answer; the connection is closed after it
}

void send_header_block(httpd_req* req, long long length, int64_t modified) {
  if (req->response.headers_sent != 0) return;
  req->response.headers_sent = 1;
  char date[64];
  time_t now = time(nullptr);
  struct tm tmv;
  gmtime_r(&now, &tmv);
  strftime(date, sizeof(date), "%a, %d %b %Y %T GMT", &tmv);
  std::string h;
  h.reserve(4096);
  h += "HTTP/1.1 ";
  h += req->response.response;
  h += req->response.headers;
  h += "Date: ";
  h += date;
  h += "\r\n";
  h += "Connection: close\r\nContent-Type: ";
  h += req->response.content_type;
  h += "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n";
  if (length >= 0) {
    char mod[64];
    time_t m = static_cast<time_t>(modified);
    gmtime_r(&m, &tmv);
    strftime(mod, sizeof(mod), "%a, %d %b %Y %T GMT", &tmv);
    char line[160];
    snprintf(line, sizeof(line), "Content-Length: %lld\r\nLast-Modified: %s\r\n", length, mod);
    h += line;
  }
  h += "\r\n";
  if (h.size() > 4096) h.resize(4096);
  write_all(req, h.data(), h.size());
}

void copy_field(char* dst, size_t size, const char* text) {
  snprintf(dst, size, "%s", text != nullptr ? text : "");
}

const char* content_type_of(const char* path) {
  static constexpr struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {.ext = ".gif", .type = "image/gif\r\n"}, {.ext = ".jpg", .type = "image/jpeg\r\n"},
      {.ext = ".xbm", .type = "image/xbm\r\n"}, {.ext = ".png", .type = "image/png\r\n"},
      {.ext = ".css", .type = "text/css\r\n"},
  };
  const char* dot = std::strrchr(path, '.');
  if (dot == nullptr) return nullptr;
  for (const auto& t : kTypes) {
    if (strcasecmp(dot, t.ext) == 0) return t.type;
  }
  return nullptr;
}

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void process(httpd_server* server, httpd_req* req) {
  req->bytes_sent = 0;
  const char* path = req->request.path;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    LOGD(kTag, "Invalid request path '%s'\n", path);
    return;
  }
  std::string dir = slash == path ? std::string("/") : std::string(path, slash);
  const char* name = slash + 1;
  httpd_dir* d = httpd_int::find_dir(server, dir.c_str(), false);
  httpd_entry* hit = nullptr;
  if (d != nullptr) {
    for (auto& e : d->entries) {
      if (e->kind == HTTP_WILDCARD || e->kind == HTTP_C_WILDCARD || e->name == name ||
          (name[0] == '\0' && e->index != 0)) {
        hit = e.get();
        break;
      }
    }
  }
  // A wildcard of files serves names below its directory only.
  if (hit != nullptr && hit->kind == HTTP_WILDCARD &&
      (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)) {
    hit = nullptr;
  }
  if (hit == nullptr) {
    httpd_int::send_404(server, req);
    httpd_int::access_log(server, req);
    return;
  }
  req->entry = hit;
  if (hit->pre != nullptr && hit->pre(server) < 0) {
    httpd_int::access_log(server, req);
    return;
  }
  switch (hit->kind) {
    case HTTP_FILE:
      httpd_int::send_file(server, req, hit->path.c_str());
      break;
    case HTTP_C_FUNCT:
    case HTTP_C_WILDCARD:
      if (hit->fn != nullptr) hit->fn(server, req);
      break;
    case HTTP_EMBER_FUNCT: {
      std::string body;
      httpd_int::expand_template(req, hit->text, &body);
      httpd_int::send_headers_len(req, static_cast<long long>(body.size()), server->start_time);
      write_all(req, body.data(), body.size());
      req->bytes_sent += static_cast<uint32_t>(body.size());
      break;
    }
    case HTTP_WILDCARD: {
      char full[1024];
      int n = snprintf(full, sizeof(full), "%s/%s", hit->path.c_str(), name);
      if (n < 0 || static_cast<size_t>(n) >= sizeof(full)) {
        httpd_int::send_404(server, req);
      } else {
        httpd_int::send_file(server, req, full);
      }
      break;
    }
    default:
      break;
  }
  httpd_int::access_log(server, req);
}

}  // namespace

namespace httpd_int {

void send_headers_len(httpd_req* req, long long length, int64_t modified) {
  send_header_block(req, length, modified);
}

void expand_template(httpd_req* req, const char* text, std::string* out) {
  out->clear();
  out->reserve(std::strlen(text) < kTemplateMax ? std::strlen(text) : kTemplateMax);
  const char* p = text;
  while (*p != '\0' && out->size() < kTemplateMax) {
    if (*p == '$') {
      char name[81];
      size_t n = 0;
      const char* q = p + 1;
      while (n < 80 && is_name_char(static_cast<unsigned char>(*q))) name[n++] = *q++;
      name[n] = '\0';
      httpd_var* v = n > 0 ? httpdVarFind(req, name) : nullptr;
      if (v != nullptr && out->size() + std::strlen(v->value) <= kTemplateMax) {
        *out += v->value;
        p = q;
        continue;
      }
    }
    *out += *p++;
  }
}

void send_404(httpd_server* server, httpd_req* req) {
  char text[1100];
  snprintf(text, sizeof(text), "File does not exist: %s\n", req->request.path);
  error_log(server, req, "error", text);
  if (server->error404 != nullptr) {
    server->error404(server, req, 404);
    return;
  }
  httpdReplyStatus(req, "404 Not Found\n");
  httpdReplyHeaders(req);
  httpdReplyText(req, "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n");
  httpdReplyText(req, "<BODY><H1>The request URL was not found!</H1>\n");
  httpdReplyText(req, "</BODY></HTML>\n");
}

void send_403(httpd_server* server, httpd_req* req) {
  if (server->error403 != nullptr) {
    server->error403(server, req, 403);
    return;
  }
  httpdReplyStatus(req, "403 Permission Denied\n");
  httpdReplyHeaders(req);
  httpdReplyText(req, "<HTML><HEAD><TITLE>403 Permission Denied</TITLE></HEAD>\n");
  httpdReplyText(req, "<BODY><H1>Access to the request URL was denied!</H1>\n");
}

void send_414(httpd_server* server, httpd_req* req) {
  error_log(server, req, "error", "Request URL too long");
  httpdReplyStatus(req, "414 Request-URI Too Long\r\n");
  httpdReplyHeaders(req);
  httpdReplyText(req, "<HTML><HEAD><TITLE>414 Request-URI Too Long</TITLE></HEAD>\n");
  httpdReplyText(req, "<BODY><H1>The request URL is too long!</H1>\n");
  httpdReplyText(req, "</BODY></HTML>\n");
}

void send_304(httpd_server* server, httpd_req* req) {
  if (server->error304 != nullptr) {
    server->error304(server, req, 304);
    return;
  }
  httpdReplyStatus(req, "304 Not Modified\n");
  httpdReplyHeaders(req);
}

void send_file(httpd_server* server, httpd_req* req, const char* path) {
  const char* type = content_type_of(path);
  if (type != nullptr) httpdReplyContentType(req, type);
  qv::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    send_404(server, req);
    return;
  }
  send_header_block(req, static_cast<long long>(st.st_size), st.st_mtime);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[65536]);
  for (;;) {
    ssize_t n = read(fd.get(), buf.get(), 65536);
    if (n <= 0) break;
    if (net_write(&req->nc, buf.get(), static_cast<int>(n)) != n) break;
    req->bytes_sent += static_cast<uint32_t>(n);
  }
}

}  // namespace httpd_int

void httpdProcessRequest(httpd_server* server, httpd_req* req) {
  if (server == nullptr || req == nullptr) return;
  bool ok = pl_border_void([&] { process(server, req); });
  (void)ok;  // out of memory: the answer stops where it was
}

void httpdReplyStatus(httpd_req* req, const char* text) {
  copy_field(req->response.response, sizeof(req->response.response), text);
}

void httpdReplyContentType(httpd_req* req, const char* text) {
  copy_field(req->response.content_type, sizeof(req->response.content_type), text);
}

void httpdReplyAddHeader(httpd_req* req, const char* line) {
  size_t have = std::strlen(req->response.headers);
  size_t add = std::strlen(line);
  bool lf = add > 0 && line[add - 1] == '\n';
  if (have + add + (lf ? 0 : 1) > 1022) return;
  std::memcpy(req->response.headers + have, line, add);
  have += add;
  if (!lf) req->response.headers[have++] = '\n';
  req->response.headers[have] = '\0';
}

void httpdReplyCookie(httpd_req* req, const char* name, const char* value) {
  char line[1024];
  snprintf(line, sizeof(line), "Set-Cookie: %s=%s; path=/;", name, value);
  httpdReplyAddHeader(req, line);
}

void httpdReplyHeaders(httpd_req* req) { send_header_block(req, -1, 0); }

void httpdReplyBytes(httpd_req* req, const void* data, int len) {
  send_header_block(req, -1, 0);
  if (len <= 0) return;
  write_all(req, data, static_cast<size_t>(len));
  req->bytes_sent += static_cast<uint32_t>(len);
}

void httpdReplyText(httpd_req* req, const char* text) {
  httpdReplyBytes(req, text, static_cast<int>(std::strlen(text)));
}

void httpdReplyFormat(httpd_req* req, const char* fmt, ...) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[65536]);
  if (!buf) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf.get(), 65536, fmt, ap);
  va_end(ap);
  httpdReplyText(req, buf.get());
}

void httpdReplyTemplate(httpd_req* req, const char* text) {
  bool ok = pl_border_void([&] {
    std::string out;
    httpd_int::expand_template(req, text, &out);
    httpdReplyBytes(req, out.data(), static_cast<int>(out.size()));
  });
  (void)ok;
}

void httpdReplyRaw(httpd_req* req, const char* text) { write_all(req, text, std::strlen(text)); }

void httpdAuthChallenge(httpd_req* req, const char* realm) {
  char line[1024];
  httpdReplyStatus(req, "401 Please Authenticate\r\n");
  snprintf(line, sizeof(line), "WWW-Authenticate: Basic realm=\"%s\"\r\n", realm);
  httpdReplyAddHeader(req, line);
  httpdReplyTemplate(req, "\r\n");
}

int httpdRequireAuth(httpd_req* req, const char* realm) {
  if (req->request.auth_length > 0) return 1;
  httpdAuthChallenge(req, realm);
  return 0;
}

int httpdAuthCheck(httpd_server* server, httpd_req* req) {
  if (server == nullptr || req == nullptr || server->auth_check == nullptr) return 0;
  if (req->request.auth_length <= 0) return 0;
  return server->auth_check(server->auth_arg, req->request.auth_user,
                            req->request.auth_password) == 1
             ? 1
             : 0;
}

namespace {

// Equal bytes in time that depends on the lengths only.
bool ct_equal(const unsigned char* a, size_t alen, const unsigned char* b, size_t blen) {
  unsigned diff = alen == blen ? 0U : 1U;
  size_t n = alen > blen ? alen : blen;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < alen ? a[i] : 0;
    unsigned char y = i < blen ? b[i] : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// "{SHA}" and the 28-character base64 text of a 20-byte digest; any other text is a plain
// password, also one that only begins with "{SHA}".
bool is_stored_form(const char* s) {
  if (std::strncmp(s, "{SHA}", 5) != 0 || std::strlen(s) != 33 || s[32] != '=') return false;
  for (int i = 5; i < 32; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (std::isalnum(c) == 0 && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

int httpdCredentialMatch(const char* stored, const char* given) {
  if (stored == nullptr || given == nullptr || stored[0] == '\0') return 0;
  const auto* g = reinterpret_cast<const unsigned char*>(given);
  if (is_stored_form(stored)) {
    uint8_t digest[20];
    pl_sha1_sum(given, std::strlen(given), digest);
    static constexpr char kAlpha[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char enc[29];
    size_t o = 0;
    for (size_t i = 0; i < 20; i += 3) {
      uint32_t v = static_cast<uint32_t>(digest[i]) << 16;
      if (i + 1 < 20) v |= static_cast<uint32_t>(digest[i + 1]) << 8;
      if (i + 2 < 20) v |= digest[i + 2];
      enc[o++] = kAlpha[(v >> 18) & 63];
      enc[o++] = kAlpha[(v >> 12) & 63];
      enc[o++] = i + 1 < 20 ? kAlpha[(v >> 6) & 63] : '=';
      enc[o++] = i + 2 < 20 ? kAlpha[v & 63] : '=';
    }
    enc[o] = '\0';
    const char* s = stored + 5;
    return ct_equal(reinterpret_cast<const unsigned char*>(s), std::strlen(s),
                    reinterpret_cast<const unsigned char*>(enc), o)
               ? 1
               : 0;
  }
  return ct_equal(reinterpret_cast<const unsigned char*>(stored), std::strlen(stored), g,
                  std::strlen(given))
             ? 1
             : 0;
}

const char* httpdMethodName(const httpd_req* req) {
  switch (req->request.method) {
    case HTTP_GET: return "GET";
    case HTTP_POST: return "POST";
    default: return "INVALID";
  }
}

int httpdSameOrigin(const httpd_req* req) {
  const char* origin = req->request.origin;
  const char* referer = req->request.referer;
  if (origin[0] == '\0' && referer[0] == '\0') return 1;
  const char* host = req->request.host;
  if (host[0] == '\0') return 0;
  const char* named = origin[0] != '\0' ? origin : referer;
  if (strncasecmp(named, "http://", 7) != 0) return 0;
  named += 7;
  const size_t n = std::strlen(host);
  if (strncasecmp(named, host, n) != 0) return 0;
  const char after = named[n];
  if (origin[0] != '\0') return after == '\0' ? 1 : 0;
  return after == '\0' || after == '/' || after == '?' ? 1 : 0;
}

namespace {

bool url_keep(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!\"$'()*+,-.@_", c) != nullptr && c != '\0';
}

char* url_escape(const char* text, bool plus) {
  size_t len = std::strlen(text);
  auto* out = static_cast<char*>(os_malloc(len * 3 + 1));
  if (out == nullptr) return nullptr;
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (url_keep(c)) {
      out[o++] = static_cast<char>(c);
    } else {
      out[o++] = '%';
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 15];
    }
  }
  out[o] = '\0';
  if (plus) {
    for (size_t i = 0; i < o; ++i) {
      if (out[i] == ' ') out[i] = '+';
    }
  }
  return out;
}

}  // namespace

char* httpdUrlEscape(const char* text) { return url_escape(text, false); }
char* httpdUrlEscapePlus(const char* text) { return url_escape(text, true); }
