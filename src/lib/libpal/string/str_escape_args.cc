// Words of command lines: the first word, joining arguments into a line, and splitting a line into
// an argument vector.
#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

namespace {

inline bool is_quote(char c) { return c == '"' || c == '\''; }
inline bool is_sep(char c) { return c == ' ' || c == '\t'; }

// Collects the words of one splitter pass; writes only when area is given.
struct word_sink {
  char** argv;
  char* area;
  size_t total = 0;
  int words = 0;
  void put(char c) {
    if (area) area[total] = c;
    total++;
  }
  void begin() {
    if (argv) argv[words] = area + total;
  }
  void end() {
    put('\0');
    words++;
  }
};

}  // namespace

char* str_cut_first_word(char* text) {
  if (text == nullptr) return nullptr;
  if (text[0] == '"') {
    char* close = strchr(text + 1, '"');
    if (close == nullptr) return nullptr;
    close[1] = '\0';
    return close + 1;
  }
  char* sp = strchr(text, ' ');
  if (sp == nullptr) return nullptr;
  *sp = '\0';
  return sp;
}

char* str_get_first_word(const char* text, char* out, size_t osize) {
  if (out == nullptr || osize == 0) return out;
  out[0] = '\0';
  if (text == nullptr) return out;
  const char* sp = strchr(text, ' ');
  if (sp == nullptr) {
    (void)str_safecopy(out, osize, text);
    return out;
  }
  size_t n = static_cast<size_t>(sp - text);
  if (n > osize - 1) n = osize - 1;
  memcpy(out, text, n);
  out[n] = '\0';
  return out;
}

char* str_replace_first_word(const char* text, const char* word, char* out, size_t osize) {
  if (out == nullptr || osize == 0) return out;
  out[0] = '\0';
  if (text == nullptr || word == nullptr) return out;
  const char* sp = strchr(text, ' ');
  if (str_safecopy(out, osize, word) == 0 && sp != nullptr) (void)str_safecat(out, osize, sp);
  return out;
}

int str_join_args(int argc, const char* const* argv, char* out, size_t osize) {
  if (out == nullptr || osize == 0) return -1;
  out[0] = '\0';
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; i++) {
    const char* fmt = strchr(argv[i], ' ') ? "\"%s\" " : "%s ";
    if (strcat_printf(out, osize, fmt, argv[i]) < 0) return -1;
  }
  return 0;
}

void str_split_args_imp(const char* line, char** argv, char* area, int* count, size_t* total) {
  word_sink w{argv, area};
  const char* p = line ? line : "";
  // The first word (the program) follows simple rules: quotes toggle and are dropped, backslashes
  // are ordinary characters, and a leading blank gives an empty first word.
  w.begin();
  for (bool quoted = false; *p != '\0' && (quoted || !is_sep(*p)); p++) {
    if (is_quote(*p)) {
      quoted = !quoted;
    } else {
      w.put(*p);
    }
  }
  w.end();
  for (;;) {
    while (is_sep(*p)) p++;
    if (*p == '\0') break;
    w.begin();
    bool quoted = false;
    while (*p != '\0' && (quoted || !is_sep(*p))) {
      if (*p == '\\') {
        size_t n = 0;
        while (p[n] == '\\') n++;
        if (!is_quote(p[n])) {
          for (size_t i = 0; i < n; i++) w.put('\\');
          p += n;
          continue;
        }
        for (size_t i = 0; i < n / 2; i++) w.put('\\');
        p += n;
        if (n % 2 == 1) {
          w.put(*p++);
          continue;
        }
      }
      if (is_quote(*p)) {
        if (quoted && is_quote(p[1])) {
          w.put(p[1]);
          p += 2;
        } else {
          quoted = !quoted;
          p++;
        }
        continue;
      }
      w.put(*p++);
    }
    w.end();
  }
  if (argv != nullptr) argv[w.words] = nullptr;
  if (count != nullptr) *count = w.words + 1;
  if (total != nullptr) *total = w.total;
}

char** str_split_args(const char* line, int* count) {
  if (line == nullptr) return nullptr;
  int n = 0;
  size_t total = 0;
  str_split_args_imp(line, nullptr, nullptr, &n, &total);
  const size_t ptrs = static_cast<size_t>(n) * sizeof(char*);
  char* block = static_cast<char*>(os_malloc0(ptrs + total));
  if (block == nullptr) return nullptr;
  char** argv = reinterpret_cast<char**>(block);
  str_split_args_imp(line, argv, block + ptrs, &n, &total);
  if (count != nullptr) *count = n;
  return argv;
}

char* str_dquote_url(char* text) {
  if (text == nullptr) return text;
  const qv::heap_ptr<char> copy(os_strdup(text));
  if (copy != nullptr) str_dquote(copy.get(), text, 8192);
  return text;
}

char* str_squote_url(char* text) {
  if (text == nullptr) return text;
  const qv::heap_ptr<char> copy(os_strdup(text));
  if (copy != nullptr) str_squote(copy.get(), text, 8192);
  return text;
}

int str_prepend(char* text, size_t size, const char* prefix) {
  if (text == nullptr || size == 0 || prefix == nullptr) return -1;
  const qv::heap_ptr<char> old(os_strdup(text));
  if (old == nullptr) return ENOMEM;
  const int rc = str_safecopy(text, size, prefix);
  if (rc != 0) return rc;
  return str_safecat(text, size, old.get());
}
