// Bounded copy and append: the strict forms empty the destination and report a text that does not
// fit, the lenient forms keep it cut at size - 1. Bytes are moved with memmove, so a copy from a
// later point of the same buffer (shifting a text left) stays correct.
#include "libpal/string/str_safe.h"

#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/string/internal/str_safe_check.h"
#include "libpal/string/str_head.h"

void str_safe_fault(const char* cond) {
  LOGE("pal", "expr[%s]: %s\n", "_Expr_val", cond);
  pl_assert_crash();
}

namespace {

// Size of the head buffer of the truncation line: 31 characters and a terminator.
constexpr size_t kHeadSize = 32;

void check_src(char* dst, const char* src) {
  if (src == nullptr) [[unlikely]] {
    dst[0] = '\0';
    str_safe_fault("(src) != NULL");
  }
}

// The head as it goes into the log line: the source often comes from outside (a client's path, a
// URL), so control bytes that survive the CR/LF removal are written as \xNN.
void escape_head(const char* head, char* out, size_t out_size) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t o = 0;
  for (const char* p = head; *p != '\0' && o + 5 <= out_size; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 0xf];
    } else {
      out[o++] = static_cast<char>(c);
    }
  }
  out[o] = '\0';
}

// The strict truncation report: line, call stack, empty destination, ERANGE. src_avail bounds how
// many source bytes may be read for the head (an exact-count source need not be terminated).
[[gnu::cold]] int report_trunc(char* dst, size_t size, size_t need, const char* src,
                               size_t src_avail) {
  char head[kHeadSize];
  size_t hsize = src_avail < kHeadSize - 1 ? src_avail + 1 : kHeadSize;
  str_get_head(src, head, hsize);
  char shown[kHeadSize * 4 + 1];
  escape_head(head, shown, sizeof shown);
  LOGE("pal", "buf_size=%u need_size=%u head=[%s]\n", static_cast<unsigned>(size),
       static_cast<unsigned>(need), shown);
  pl_dump_stack();
  dst[0] = '\0';
  errno = ERANGE;
  return STR_SAFE_TRUNC;
}

}  // namespace

int str_safecopy_imp(char* dst, size_t size, const char* src, size_t count, int strict) {
  if (src == dst) return 0;
  str_safe_check_dst(dst, size);
  check_src(dst, src);
  if (count == STR_SAFE_ALL) {
    size_t n = strnlen(src, size);
    if (n < size) [[likely]] {
      std::memmove(dst, src, n + 1);
      return 0;
    }
    if (strict) return report_trunc(dst, size, n + std::strlen(src + n) + 1, src, STR_SAFE_ALL);
  } else {
    if (count < size) [[likely]] {
      std::memmove(dst, src, count);
      dst[count] = '\0';
      return 0;
    }
    if (strict) return report_trunc(dst, size, count + 1, src, count);
  }
  std::memmove(dst, src, size - 1);
  dst[size - 1] = '\0';
  return 0;
}

int str_safecopy(char* dst, size_t size, const char* src) {
  return str_safecopy_imp(dst, size, src, STR_SAFE_ALL, 1);
}

int str_safecopy2(char* dst, size_t size, const char* src) {
  return str_safecopy_imp(dst, size, src, STR_SAFE_ALL, 0);
}

int str_safecopy_n(char* dst, size_t size, const char* src, size_t count) {
  return str_safecopy_imp(dst, size, src, count, 1);
}

int str_safecopy_len(char* dst, const char* src, size_t size) {
  (void)str_safecopy_imp(dst, size, src, STR_SAFE_ALL, 0);
  return static_cast<int>(strnlen(dst, size));
}

int str_safecat_imp(char* dst, size_t size, const char* src, size_t count, int strict) {
  str_safe_check_dst(dst, size);
  check_src(dst, src);
  size_t pos = strnlen(dst, size);
  if (pos == size) [[unlikely]] {
    dst[0] = '\0';
    str_safe_fault("(\"String is not null terminated\" && 0)");
  }
  size_t room = size - pos;
  char* at = dst + pos;
  if (count == STR_SAFE_ALL) {
    size_t n = strnlen(src, room);
    if (n < room) [[likely]] {
      std::memmove(at, src, n + 1);
      return 0;
    }
    if (strict) {
      return report_trunc(dst, size, pos + n + std::strlen(src + n) + 1, src, STR_SAFE_ALL);
    }
    std::memmove(at, src, room - 1);
    dst[size - 1] = '\0';
    return 0;
  }
  if (count < room) [[likely]] {
    std::memmove(at, src, count);
    at[count] = '\0';
    return 0;
  }
  if (strict) return report_trunc(dst, size, pos + count + 1, src, count);
  std::memmove(at, src, room - 1);
  dst[size - 1] = '\0';
  return 0;
}

int str_safecat(char* dst, size_t size, const char* src) {
  return str_safecat_imp(dst, size, src, STR_SAFE_ALL, 1);
}

int str_safecat2(char* dst, size_t size, const char* src) {
  return str_safecat_imp(dst, size, src, STR_SAFE_ALL, 0);
}

int str_safecat_n(char* dst, size_t size, const char* src, size_t count) {
  return str_safecat_imp(dst, size, src, count, 1);
}

int str_safecat_chr(char* dst, size_t size, char c) {
  const char one[2] = {c, '\0'};
  return str_safecat_imp(dst, size, one, STR_SAFE_ALL, 1);
}
