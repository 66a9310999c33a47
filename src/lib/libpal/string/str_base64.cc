// Base64 encoding and decoding in the standard and the URL-safe alphabet.
#include "libpal/string/str_base64.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_val(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

int str_base64_encode_imp(const void* ib, size_t in, char* ob, size_t on, int url_safe) {
  PL_CHK_ASSERT("pal", ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)), -1);
  const char* abc = url_safe ? kUrl : kStd;
  const char pad = url_safe ? ',' : '=';
  const uint8_t* p = static_cast<const uint8_t*>(ib);
  char* w = ob;
  size_t i = 0;
  for (; i + 3 <= in; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *w++ = abc[(v >> 18) & 63];
    *w++ = abc[(v >> 12) & 63];
    *w++ = abc[(v >> 6) & 63];
    *w++ = abc[v & 63];
  }
  if (i < in) {
    const bool two = i + 2 == in;
    const uint32_t v = (uint32_t{p[i]} << 16) | (two ? uint32_t{p[i + 1]} << 8 : 0);
    *w++ = abc[(v >> 18) & 63];
    *w++ = abc[(v >> 12) & 63];
    *w++ = two ? abc[(v >> 6) & 63] : pad;
    *w++ = pad;
  }
  *w = '\0';
  return static_cast<int>(w - ob);
}

int str_base64_encode(const void* ib, size_t in, char* ob, size_t on) {
  return str_base64_encode_imp(ib, in, ob, on, 0);
}

int str_base64url_encode(const void* ib, size_t in, char* ob, size_t on) {
  return str_base64_encode_imp(ib, in, ob, on, 1);
}

char* str_base64_encode_buf_imp(const char* text, char* out, size_t osize, int url_safe) {
  if (out != nullptr && osize > 0) out[0] = '\0';
  if (text == nullptr || str_base64_encode_imp(text, strlen(text) + 1, out, osize, url_safe) < 0) {
    LOGE("pal", "str_base64_encode ib=[%s] failed", text ? text : "");
    pl_dump_stack();
    if (out != nullptr && osize > 0) out[0] = '\0';
  }
  return out;
}

char* str_base64_encode_buf(const char* text, char* out, size_t osize) {
  return str_base64_encode_buf_imp(text, out, osize, 0);
}

char* str_base64url_encode_buf(const char* text, char* out, size_t osize) {
  return str_base64_encode_buf_imp(text, out, osize, 1);
}

static char* encode_dup(const void* bytes, size_t count, int url_safe) {
  if (bytes == nullptr || count >= UINT32_MAX / 4) return nullptr;
  const size_t need = PL_BASE64_ENCODE_LEN(count);
  char* out = static_cast<char*>(os_malloc0(need + 1));
  if (out != nullptr && str_base64_encode_imp(bytes, count, out, need + 1, url_safe) < 0) {
    os_free(out);
    return nullptr;
  }
  return out;
}

char* str_base64_encode_dup(const void* bytes, size_t count) { return encode_dup(bytes, count, 0); }
char* str_base64url_encode_dup(const void* bytes, size_t count) {
  return encode_dup(bytes, count, 1);
}

int str_base64_decode(const char* ib, void* ob, size_t on) {
  PL_CHK_ASSERT("pal", ib && ob, -1);
  uint8_t* out = static_cast<uint8_t*>(ob);
  size_t n = 0;
  uint32_t acc = 0;
  int k = 0;  // position in the group of four
  for (const char* p = ib; *p != '\0' && *p != ',' && *p != '='; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const int v = b64_val(c);
    if (v < 0) {
      LOGE("pal", "invalid chr=0x%x [%c]", c, c);
      pl_dump_stack();
      return -1;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (k > 0) {
      // Each character after the first of a group completes one byte.
      if (n >= on) return -1;
      out[n++] = static_cast<uint8_t>(acc >> (6 - 2 * k));
      acc &= (1u << (6 - 2 * k)) - 1;
    }
    k = (k + 1) & 3;
  }
  return static_cast<int>(n);
}

void* str_base64_decode_alloc(const char* ib, size_t* on) {
  PL_ASSERT_T("pal", ib != nullptr, "ib!=NULL");
  PL_ASSERT_T("pal", on != nullptr, "on!=NULL");
  *on = 0;
  const size_t len = strlen(ib);
  void* out = os_malloc(len > 0 ? len : 1);
  if (out == nullptr) return nullptr;
  const int n = str_base64_decode(ib, out, len);
  if (n < 0) {
    os_free(out);
    return nullptr;
  }
  *on = static_cast<size_t>(n);
  return out;
}

char* str_base64_decode_buf(const char* text, char* out, size_t osize) {
  if (text == nullptr || out == nullptr || str_base64_decode(text, out, osize) < 0) {
    LOGE("pal", "str_base64_decode ib=[%s] failed", text ? text : "");
    pl_dump_stack();
  }
  return out;
}
