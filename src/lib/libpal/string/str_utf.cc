// The character-set conversion engine: one character is decoded from the source encoding, checked
// and encoded into the target per step, so a failure leaves everything before it converted and
// the pointers just past it.
#include "libpal/string/str_utf.h"

#include <cerrno>
#include <cstring>

namespace {

// Decodes one character at s (left bytes). Returns the bytes consumed, or -errno.
int decode(int from, const uint8_t* s, size_t left, uint32_t* cp) {
  switch (from) {
    case STR_UTF16BE:
    case STR_UTF16LE: {
      auto unit = [&](size_t i) -> uint32_t {
        return from == STR_UTF16BE ? (uint32_t{s[i]} << 8) | s[i + 1]
                                   : (uint32_t{s[i + 1]} << 8) | s[i];
      };
      if (left < 2) return -EINVAL;
      uint32_t u = unit(0);
      if (u >= 0xDC00 && u <= 0xDFFF) return -EILSEQ;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (left < 4) return -EINVAL;
        uint32_t lo = unit(2);
        if (lo < 0xDC00 || lo > 0xDFFF) return -EILSEQ;
        *cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        return 4;
      }
      *cp = u;
      return 2;
    }
    case STR_UTF32: {
      if (left < 4) return -EINVAL;
      uint32_t v;
      memcpy(&v, s, 4);
      *cp = v;
      return 4;
    }
    case STR_UTF8:
    case STR_ASCII: {
      uint8_t lead = s[0];
      if (lead < 0x80) {
        *cp = lead;
        return 1;
      }
      if (from == STR_ASCII) return -EILSEQ;
      size_t len;
      if ((lead & 0xE0) == 0xC0)
        len = 2;
      else if ((lead & 0xF0) == 0xE0)
        len = 3;
      else if ((lead & 0xF8) == 0xF0)
        len = 4;
      else if ((lead & 0xFC) == 0xF8)
        len = 5;
      else if ((lead & 0xFE) == 0xFC)
        len = 6;
      else
        len = SIZE_MAX;  // a continuation byte or 0xFE/0xFF as a lead: longer than any input
      if (left < len) return -EINVAL;
      if (len >= 5) return -EILSEQ;
      uint8_t b1 = s[1];
      if (lead == 0xC0 || lead == 0xC1) return -EILSEQ;               // overlong
      if (lead == 0xE0 && b1 >= 0x80 && b1 <= 0x9F) return -EILSEQ;  // overlong
      if (lead == 0xF0 && b1 >= 0x80 && b1 <= 0x8F) return -EILSEQ;  // overlong
      if (lead == 0xED && b1 >= 0xA0 && b1 <= 0xBF) return -EILSEQ;  // surrogate
      if (lead == 0xEF && b1 == 0xBF && (s[2] == 0xBE || s[2] == 0xBF)) return -EILSEQ;
      uint32_t v = lead & (0x7F >> len);
      for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return -EILSEQ;
        v = (v << 6) | (s[i] & 0x3F);
      }
      *cp = v;
      return static_cast<int>(len);
    }
    default:
      return -EBADF;
  }
}

// Encodes cp into out (at least 4 bytes). Returns the length, or -errno.
int encode(int to, uint32_t cp, uint8_t* out) {
  switch (to) {
    case STR_UTF16BE:
    case STR_UTF16LE:
      if (cp <= 0xFFFF) {
        utf16_put_unit(out, static_cast<uint16_t>(cp), to);
        return 2;
      }
      utf16_put_unit(out, static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)), to);
      utf16_put_unit(out + 2, static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)), to);
      return 4;
    case STR_UTF32:
      memcpy(out, &cp, 4);
      return 4;
    case STR_UTF8:
      return utf8_put_cp(reinterpret_cast<char*>(out), cp);
    case STR_ASCII:
      utf16_put_unit(out, static_cast<uint16_t>(cp <= 0x7F ? cp : 0xFFFD), 0);
      return 2;
    default:
      return -EBADF;
  }
}

int fail(int eno) {
  errno = eno;
  return -1;
}

}  // namespace

int64_t str_utf_convert(int from, int to, const char** src, size_t* src_left, char** dst,
                        size_t* dst_left) {
  if (src == nullptr || *src == nullptr || src_left == nullptr || *src_left == 0) return 0;
  bool measure = dst == nullptr || *dst == nullptr;
  int64_t total = 0;
  while (*src_left > 0) {
    uint32_t cp = 0;
    int used = decode(from, reinterpret_cast<const uint8_t*>(*src), *src_left, &cp);
    if (used < 0) return fail(-used);
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return fail(EILSEQ);
    uint8_t tmp[4];
    int n = encode(to, cp, tmp);
    if (n < 0) return fail(-n);
    if (!measure) {
      if (dst_left == nullptr || *dst_left < static_cast<size_t>(n)) return fail(E2BIG);
      memcpy(*dst, tmp, static_cast<size_t>(n));
      *dst += n;
      *dst_left -= static_cast<size_t>(n);
    }
    *src += used;
    *src_left -= static_cast<size_t>(used);
    total += n;
  }
  return total;
}

char* str_u16_to_u8_buf(const uint16_t* text, char* out, size_t size) {
  if (text == nullptr || out == nullptr || size == 0) return nullptr;
  const char* s = reinterpret_cast<const char*>(text);
  size_t left = (u16_strlen(text) + 1) * 2;
  char* d = out;
  size_t room = size;
  if (str_utf_convert(STR_UTF16LE, STR_UTF8, &s, &left, &d, &room) < 0) {
    out[0] = '\0';
    return nullptr;
  }
  return out;
}

int64_t str_u16_to_u8_size(const uint16_t* text) {
  if (text == nullptr) return -1;
  const char* s = reinterpret_cast<const char*>(text);
  size_t left = (u16_strlen(text) + 1) * 2;
  return str_utf_convert(STR_UTF16LE, STR_UTF8, &s, &left, nullptr, nullptr);
}

int str_u16_to_u8_n(char* out, size_t* size, const uint16_t* text) {
  if (size == nullptr || text == nullptr) return 0;
  if (out == nullptr) {
    int64_t n = str_u16_to_u8_size(text);
    if (n < 0) return 0;
    *size = static_cast<size_t>(n);
    return 1;
  }
  return str_u16_to_u8_buf(text, out, *size) != nullptr ? 1 : 0;
}

uint16_t* str_u8_to_u16_buf(const char* text, uint16_t* out, size_t size) {
  if (text == nullptr || out == nullptr || size < 2) return nullptr;
  const char* s = text;
  size_t left = strlen(text) + 1;
  char* d = reinterpret_cast<char*>(out);
  size_t room = size;
  if (str_utf_convert(STR_UTF8, STR_UTF16LE, &s, &left, &d, &room) < 0) {
    out[0] = 0;
    return nullptr;
  }
  return out;
}

int64_t str_u8_to_u16_size(const char* text) {
  if (text == nullptr) return -1;
  const char* s = text;
  size_t left = strlen(text) + 1;
  return str_utf_convert(STR_UTF8, STR_UTF16LE, &s, &left, nullptr, nullptr);
}

int utf8_put_cp(char* out, uint32_t cp) {
  uint8_t b[4];
  int n;
  if (cp < 0x80) {
    b[0] = static_cast<uint8_t>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    b[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    b[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    n = 3;
  } else if (cp <= 0x10FFFF) {
    b[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    b[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    n = 4;
  } else {
    b[0] = '?';
    n = 1;
  }
  if (out != nullptr) memcpy(out, b, static_cast<size_t>(n));
  return n;
}

void utf16_put_unit(void* out, uint16_t unit, int order) {
  auto* p = static_cast<uint8_t*>(out);
  if (order == 0) {
    p[0] = static_cast<uint8_t>(unit >> 8);
    p[1] = static_cast<uint8_t>(unit & 0xFF);
  } else {
    p[0] = static_cast<uint8_t>(unit & 0xFF);
    p[1] = static_cast<uint8_t>(unit >> 8);
  }
}

size_t u16_strlen(const uint16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

uint16_t* u16_strcpy(uint16_t* dst, const uint16_t* src) {
  memcpy(dst, src, (u16_strlen(src) + 1) * sizeof(uint16_t));
  return dst;
}

uint16_t* u16_strcat(uint16_t* dst, const uint16_t* src) {
  u16_strcpy(dst + u16_strlen(dst), src);
  return dst;
}
