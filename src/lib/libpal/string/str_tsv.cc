// Writing and reading typed separated values.
#include "libpal/string/str_tsv.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vec.h"

namespace {

// Steps through the "|"-separated type names of a type list without copying them.
struct type_list {
  const char* p;
  // The next name into t; false after the last one.
  bool next(std::string_view& t) {
    if (p == nullptr) return false;
    const char* bar = strchr(p, '|');
    t = bar ? std::string_view(p, static_cast<size_t>(bar - p)) : std::string_view(p);
    p = bar ? bar + 1 : nullptr;
    return true;
  }
};

int invalid_type(std::string_view t) {
  LOGE("pal", "invalid param [%.*s]", static_cast<int>(t.size()), t.data());
  os_set_errno_verr(-2);
  return -1;
}

}  // namespace

int str_sprintf_sep_val_imp(char* out, size_t osize, const char* sep, const char* types,
                            va_list ap) {
  if (out == nullptr || osize == 0 || sep == nullptr || types == nullptr) return -1;
  out[0] = '\0';
  int n = 0;
  type_list tl{types};
  for (std::string_view t; tl.next(t);) {
    int rc;
    if (t == "str") {
      const char* s = va_arg(ap, const char*);
      rc = strcat_printf(out, osize, "%s%s", s ? s : "", sep);
    } else if (t == "u64" || t == "x64" || t == "u32" || t == "x32" || t == "int") {
      const uint64_t v = va_arg(ap, uint64_t);
      const auto lo = static_cast<uint32_t>(v);
      if (t == "u64") {
        rc = strcat_printf(out, osize, "%llu%s", static_cast<unsigned long long>(v), sep);
      } else if (t == "x64") {
        rc = strcat_printf(out, osize, "%llx%s", static_cast<unsigned long long>(v), sep);
      } else if (t == "u32") {
        rc = strcat_printf(out, osize, "%u%s", lo, sep);
      } else if (t == "x32") {
        rc = strcat_printf(out, osize, "%x%s", lo, sep);
      } else {
        rc = strcat_printf(out, osize, "%d%s", static_cast<int32_t>(lo), sep);
      }
    } else {
      str_remove_suffix(out, sep);
      return invalid_type(t);
    }
    if (rc < 0) return -1;
    n++;
  }
  str_remove_suffix(out, sep);
  return n;
}

int str_sprintf_sep_val(char* out, size_t osize, const char* sep, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int n = str_sprintf_sep_val_imp(out, osize, sep, types, ap);
  va_end(ap);
  return n;
}

int str_scanf_sep_val_imp(char* text, int copy, const char* seps, int sized, const char* types,
                          va_list ap) {
  if (text == nullptr || seps == nullptr || types == nullptr) return -1;
  str_vector v;
  str_vector_init(&v, 0);
  const int rc = copy ? str_vector_split(text, seps, &v) : str_split_inplace(text, seps, &v);
  if (rc != 0) {
    str_vector_destroy(&v);
    return -1;
  }
  type_list tl{types};
  std::string_view t;
  int n = 0;
  int result = 0;
  for (int64_t i = 0; i < v.top && tl.next(t); i++) {
    char* item = v.items[i];
    void* dst = va_arg(ap, void*);
    const size_t vlen = sized ? va_arg(ap, size_t) : 0;
    if (dst == nullptr) {
      os_set_errno_verr(-2);
      result = -1;
      break;
    }
    auto check = [&](bool ok, const char* expr) {
      if (ok) return true;
      LOGE("pal", "expr[%s]: chk_assert failed\n", expr);
      pl_dump_stack();
      return false;
    };
    if (t == "u64" || t == "x64") {
      if (sized && !check(vlen == sizeof(uint64_t), "vlen==sizeof(uint64_t)")) {
        result = -1;
        break;
      }
      const uint64_t x = t == "u64" ? str_ato64u(item) : str_ato64x(item);
      memcpy(dst, &x, sizeof x);
    } else if (t == "u32" || t == "x32") {
      if (sized && !check(vlen == sizeof(uint32_t), "vlen==sizeof(uint32_t)")) {
        result = -1;
        break;
      }
      const uint32_t x = t == "u32" ? str_ato32u(item) : str_ato32x(item);
      memcpy(dst, &x, sizeof x);
    } else if (t == "int") {
      if (sized && !check(vlen == sizeof(int), "vlen==sizeof(int)")) {
        result = -1;
        break;
      }
      const int x = str_atoi(item);
      memcpy(dst, &x, sizeof x);
    } else if (t == "str") {
      char* s = copy ? os_strdup(item) : item;
      memcpy(dst, &s, sizeof s);
    } else if (t == "estr") {
      char* s = copy ? str_unescape_cstr_dup(item, nullptr) : str_unescape_cstr_inplace(item, nullptr);
      memcpy(dst, &s, sizeof s);
    } else {
      result = invalid_type(t);
      break;
    }
    n++;
  }
  str_vector_destroy(&v);
  return result < 0 ? -1 : n;
}

int str_scanf_sep_val_dup(const char* text, const char* seps, int sized, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int n = str_scanf_sep_val_imp(const_cast<char*>(text), 1, seps, sized, types, ap);
  va_end(ap);
  return n;
}

int str_scanf_sep_val(char* text, const char* seps, int sized, const char* types, ...) {
  va_list ap;
  va_start(ap, types);
  const int n = str_scanf_sep_val_imp(text, 0, seps, sized, types, ap);
  va_end(ap);
  return n;
}
