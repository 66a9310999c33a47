// Dollar and percent expansion of variable references.
#include "libpal/string/str_var.h"

#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/env_var.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/basic/pl_check.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tbuf.h"

namespace {

inline bool ends_name(char c) {
  return c == '\\' || c == '-' || c == '/' || c == ':' || c == '=' || c == '$';
}

bool put(str_tbuf* tb, const std::string& s) {
  return s.empty() || str_tbuf_append(tb, s.data(), s.size()) == 0;
}

char* finish(str_tbuf* tb, bool ok) {
  if (!ok) {
    str_tbuf_free(tb);
    return nullptr;
  }
  return str_tbuf_detach_str(tb);
}

char* copy_out(char* expanded, char* out, size_t osize) {
  if (out == nullptr || osize == 0) {
    os_free(expanded);
    return out;
  }
  out[0] = '\0';
  if (expanded != nullptr) (void)str_safecopy(out, osize, expanded);
  os_free(expanded);
  return out;
}

}  // namespace

int str_var_get(const char* text, str_tbuf* out, str_var_getter get, const char* name,
                void* user) {
  char* v = get ? get(name, user) : nullptr;
  if (v == nullptr) {
    LOGE("pal", "[%s] var=[%s] get_failed", text, name);
    return str_tbuf_appendf(out, "${%s}", name) < 0 ? -1 : 0;
  }
  const int rc = str_tbuf_append_str(out, v);
  os_free(v);
  return rc;
}

char* str_expand_vars_imp(const char* text, str_var_getter get, void* user) {
  str_tbuf* tb = str_tbuf_new();
  if (tb == nullptr) return nullptr;
  if (text == nullptr) return finish(tb, true);
  bool ok = true;
  // The text buffer is released by finish also when a piece of text cannot grow.
  const char* const fn = __func__;
  const bool built = pl_border_void([&] {
    enum { PLAIN, DOLLAR, BRACE } state = PLAIN;
    std::string plain, name;
    for (const char* p = text; *p != '\0' && ok; p++) {
      const char c = *p;
      switch (state) {
        case PLAIN:
          if (c == '$') {
            ok = put(tb, plain);
            plain.clear();
            name.clear();
            state = DOLLAR;
          } else {
            plain += c;
          }
          break;
        case DOLLAR:
          if (c == '{' && name.empty()) {
            state = BRACE;
          } else if (ends_name(c)) {
            if (!name.empty()) ok = str_var_get(text, tb, get, name.c_str(), user) == 0;
            name.clear();
            // "$" starts the next reference at once; any other terminator is plain text.
            if (c != '$') {
              plain += c;
              state = PLAIN;
            }
          } else {
            name += c;
          }
          break;
        case BRACE:
          if (c == '}') {
            if (!name.empty()) ok = str_var_get(text, tb, get, name.c_str(), user) == 0;
            name.clear();
            state = PLAIN;
          } else {
            name += c;
          }
          break;
      }
    }
    if (ok && state == DOLLAR && !name.empty())
      ok = str_var_get(text, tb, get, name.c_str(), user) == 0;
    if (ok && state == BRACE) {
      LOG_AT_FN(fn, LV_ERR, "pal", "[%s] syntax error", text);
      ok = put(tb, "${" + name);
    }
    if (ok && state == PLAIN) ok = put(tb, plain);
  });
  return finish(tb, ok && built);
}

char* str_expand_vars(const char* text) { return str_expand_vars_imp(text, str_var_get_env, nullptr); }

char* str_expand_vars_buf(const char* text, char* out, size_t osize) {
  return copy_out(str_expand_vars(text), out, osize);
}

char* str_expand_vars_wild(const char* text) {
  return str_expand_vars_imp(text, str_var_get_wild, nullptr);
}

char* str_expand_vars_wild_buf(const char* text, char* out, size_t osize) {
  return copy_out(str_expand_vars_wild(text), out, osize);
}

char* str_expand_pct_vars_imp(const char* text, str_var_getter get, void* user) {
  str_tbuf* tb = str_tbuf_new();
  if (tb == nullptr) return nullptr;
  if (text == nullptr) return finish(tb, true);
  bool ok = true;
  const bool built = pl_border_void([&] {
    for (const char* p = text; *p != '\0' && ok;) {
      const char* pct = strchr(p, '%');
      if (pct == nullptr) {
        ok = put(tb, p);
        break;
      }
      ok = put(tb, std::string(p, static_cast<size_t>(pct - p)));
      const char* close = strchr(pct + 1, '%');
      if (close == nullptr) {
        ok = ok && put(tb, pct);  // an unclosed "%" stays with the text after it
        break;
      }
      const std::string name(pct + 1, static_cast<size_t>(close - pct - 1));
      if (ok && !name.empty()) {
        const qv::heap_ptr<char> v(get ? get(name.c_str(), user) : nullptr);
        ok = put(tb, v ? std::string(v.get()) : "%" + name + "%");
      }
      p = close + 1;
    }
  });
  return finish(tb, ok && built);
}

char* str_expand_pct_vars(const char* text) {
  return str_expand_pct_vars_imp(text, str_var_get_env, nullptr);
}

char* str_expand_pct_vars_buf(const char* text, char* out, size_t osize) {
  return copy_out(str_expand_pct_vars(text), out, osize);
}

char* str_var_get_env(const char* name, void* user) {
  (void)user;
  const char* v = name ? os_getenv(name) : nullptr;
  return v ? os_strdup(v) : nullptr;
}

char* str_var_get_wild(const char* name, void* user) {
  (void)name;
  (void)user;
  return os_strdup("?*");
}
