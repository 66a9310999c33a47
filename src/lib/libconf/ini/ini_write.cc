// The ini text writer and the parser's accessors over a loaded dictionary. The writer emits the
// sections in slot order, each with its comment and its keys, then the tail comment. A value is
// written in quotes (or followed by an empty note) whenever the reader would not give it back
// unchanged, and a text with a value no line gives back is not written at all, so a save never
// alters what the next load reads; keys that stood before the first section are written first,
// where the reader finds them again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libconf/ini/iniparser.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_tbuf.h"
#include "libpal/string/str_tool.h"

namespace {

bool quote(char c) {
  return c == '"' || c == '\'';
}

// A name or value holding CR or LF has no line that reads back as it: LF ends the line, and the
// stream drops a CR inside a line or keeps it as the line falls in its buffer.
bool has_line_end(const char* s) {
  return strpbrk(s, "\r\n") != nullptr;
}

// The text a form of line_quote puts before and after the value.
struct form {
  const char* before;
  const char* after;
};
form form_of(int q) {
  switch (q) {
    case '"':
      return {"\"", "\""};
    case '\'':
      return {"'", "'"};
    case ';':
      return {"", " ;"};
    default:
      return {"", ""};
  }
}

// True when the line "<key><sep><before><value><after>" of the form q reads back, through the
// reader's own steps, as a key line with that key (trimmed, as the reader keeps keys) and exactly
// that value.
bool line_reads_back(const char* key, const char* sep, const char* value, int q) {
  if (has_line_end(key) || has_line_end(value)) return false;
  const form f = form_of(q);
  const size_t kl = strlen(key);
  const size_t sl = strlen(sep);
  const size_t vl = strlen(value);
  const size_t bl = strlen(f.before);
  const size_t al = strlen(f.after);
  if (kl + sl + vl + bl + al > static_cast<size_t>(INI_LINE_MAX) - 2) return false;
  char line[INI_LINE_MAX];
  char* p = line;
  auto put = [&](const char* s, size_t len) {
    memcpy(p, s, len);
    p += len;
  };
  put(key, kl);
  put(sep, sl);
  put(f.before, bl);
  put(value, vl);
  put(f.after, al);
  *p = '\0';
  size_t n = static_cast<size_t>(p - line);
  while (n > 0 && strchr(" \t\n\v\f\r", line[n - 1]) != nullptr) line[--n] = '\0';
  if (n > 0 && line[n - 1] == '\\') return false;  // would join the next line
  const char* t = str_trim(line);
  const size_t tl = strlen(t);
  if (tl == 0 || t[0] == '#' || t[0] == ';' || (t[0] == '[' && t[tl - 1] == ']')) return false;
  char got_key[INI_LINE_MAX];
  char got_value[INI_LINE_MAX];
  if (iniparser_parse_key_line(t, got_key, got_value) != 1) return false;
  char want_key[INI_LINE_MAX];
  memcpy(want_key, key, kl + 1);
  return strcmp(got_key, str_trim(want_key)) == 0 && strcmp(got_value, value) == 0;
}

struct writer {
  str_tbuf* b;
  bool ok = true;
  void str(const char* s) {
    if (ok && s != nullptr && *s != '\0' && str_tbuf_append_str(b, s) != 0) ok = false;
  }
  void chr(char c) {
    if (ok && str_tbuf_append_chr(b, c) != 0) ok = false;
  }
  // Writes a section line; a name no line reads back as fails the whole text.
  void section(const char* name) {
    if (has_line_end(name)) {
      if (ok) LOGE("conf", "section: no line reads back as its name, nothing written\n");
      ok = false;
      return;
    }
    chr('[');
    str(name);
    str("]\n");
  }
  // Writes the rest of a key line after its key: the separator and the value in the form that
  // reads back. A value without one fails the whole text: any line written in its place would
  // read back as another value, or join the next line to it.
  void value(const char* key, const char* sep, const char* v) {
    const int q = iniparser_line_quote(key, sep, v);
    if (q < 0) {
      if (ok) LOGE("conf", "key [%s]: no line reads back as its value, nothing written\n", key);
      ok = false;
      return;
    }
    const form f = form_of(q);
    str(sep);
    str(f.before);
    str(v);
    str(f.after);
  }
};

}  // namespace

int iniparser_line_quote(const char* key, const char* sep, const char* value) {
  if (key == nullptr || sep == nullptr) return -1;
  const char* v = value != nullptr ? value : "";
  const size_t vl = strlen(v);
  const bool raw = line_reads_back(key, sep, v, 0);
  // A trailing quote reads back unquoted; it is quoted too where a quote form reads back.
  if (raw && (vl == 0 || !quote(v[vl - 1]))) return 0;
  for (const char q : {'"', '\''}) {
    if (strchr(v, q) == nullptr && line_reads_back(key, sep, v, q)) return q;
  }
  if (raw) return 0;
  return line_reads_back(key, sep, v, ';') ? ';' : -1;
}

char* iniparser_dump_text(const ini_dict* d) {
  if (d == nullptr) return nullptr;
  str_tbuf* b = str_tbuf_new();
  if (b == nullptr) return nullptr;
  writer w{b};
  const bool built = pl_border_void([&] {
    // One pass groups the key slots by section, keeping slot order within each section.
    std::vector<int64_t> sections;
    std::unordered_map<std::string_view, std::vector<int64_t>> keys;
    for (int64_t i = 0; i < d->capacity; ++i) {
      const char* k = d->key_texts[i];
      if (k == nullptr) continue;
      const char* tab = strchr(k, '\t');
      if (tab == nullptr) {
        sections.push_back(i);
      } else {
        keys[std::string_view(k, static_cast<size_t>(tab - k))].push_back(i);
      }
    }
    auto write_keys = [&](std::string_view section) {
      const auto it = keys.find(section);
      if (it == keys.end()) return;
      for (const int64_t i : it->second) {
        w.str(d->comments[i]);
        const char* name = d->key_texts[i] + section.size() + 1;
        w.str(name);
        w.value(name, "=", d->values[i]);
        w.chr('\n');
      }
    };
    if (!sections.empty()) {
      // The section "" goes first: its keys stood before the first section header.
      int64_t root = -1;
      for (const int64_t i : sections) {
        if (d->key_texts[i][0] == '\0') root = i;
      }
      if (root < 0) write_keys(std::string_view());
      int written = 0;
      auto write_section = [&](int64_t i) {
        if (d->comments[i] != nullptr) {
          w.str(d->comments[i]);
        } else if (written > 0) {
          w.chr('\n');
        }
        w.section(d->key_texts[i]);
        write_keys(std::string_view(d->key_texts[i]));
        written++;
      };
      if (root >= 0) write_section(root);
      for (const int64_t i : sections) {
        if (i != root) write_section(i);
      }
      if (d->tail_comment != nullptr) {
        w.str(d->tail_comment);
      } else {
        w.chr('\n');
      }
    } else {
      for (int64_t i = 0; i < d->capacity; ++i) {
        if (d->key_texts[i] == nullptr) continue;
        w.str(d->key_texts[i]);
        w.value(d->key_texts[i], " = ", d->values[i]);
        w.chr('\n');
      }
    }
  });
  if (!built || !w.ok) {
    str_tbuf_free(b);
    return nullptr;
  }
  return str_tbuf_detach(b);
}

// ---- Accessors
// ------------------------------------------------------------------------------------

int iniparser_getint(const ini_dict* d, const char* key, int notfound) {
  const char* v = ini_dict_get(d, key, nullptr);
  return v == nullptr ? notfound : static_cast<int>(strtol(v, nullptr, 0));
}

long iniparser_getlongint(const ini_dict* d, const char* key, long notfound) {
  const char* v = ini_dict_get(d, key, nullptr);
  return v == nullptr ? notfound : strtol(v, nullptr, 0);
}

double iniparser_getdouble(const ini_dict* d, const char* key, double notfound) {
  const char* v = ini_dict_get(d, key, nullptr);
  return v == nullptr ? notfound : atof(v);
}

int iniparser_getboolean(const ini_dict* d, const char* key, int notfound) {
  const char* v = ini_dict_get(d, key, nullptr);
  if (v == nullptr || v[0] == '\0') return notfound;
  if (strchr("yYtT1", v[0]) != nullptr) return 1;
  if (strchr("nNfF0", v[0]) != nullptr) return 0;
  return notfound;
}

void iniparser_dump(const ini_dict* d, FILE* f) {
  if (d == nullptr || f == nullptr) return;
  for (int64_t i = 0; i < d->capacity; ++i) {
    if (d->key_texts[i] == nullptr) continue;
    if (d->values[i] != nullptr) {
      fprintf(f, "[%s]=[%s]\n", d->key_texts[i], d->values[i]);
    } else {
      fprintf(f, "[%s]=UNDEF\n", d->key_texts[i]);
    }
  }
}

void iniparser_dumpsection_ini(const ini_dict* d, const char* section, FILE* f) {
  if (d == nullptr || section == nullptr || f == nullptr) return;
  const int64_t s = ini_dict_find(d, section);
  if (s < 0 || has_line_end(section)) return;
  if (d->comments[s] != nullptr) fputs(d->comments[s], f);
  fprintf(f, "[%s]\n", section);
  const size_t n = strlen(section);
  for (int64_t i = 0; i < d->capacity; ++i) {
    const char* k = d->key_texts[i];
    if (k == nullptr || ini_key_in_section(k, section, n) == 0) continue;
    const int q = iniparser_line_quote(k + n + 1, "=", d->values[i]);
    if (q < 0) continue;
    if (d->comments[i] != nullptr) fputs(d->comments[i], f);
    const form fm = form_of(q);
    fprintf(f, "%s=%s%s%s\n", k + n + 1, fm.before, d->values[i] != nullptr ? d->values[i] : "",
            fm.after);
  }
}

void dictionary_dump(const ini_dict* d, FILE* f) {
  if (d == nullptr || f == nullptr) return;
  if (d->count < 1) {
    fprintf(f, "empty dictionary\n");
    return;
  }
  for (int64_t i = 0; i < d->capacity; ++i) {
    if (d->key_texts[i] == nullptr) continue;
    fprintf(f, "%20s\t[%s]\n", d->key_texts[i], d->values[i] != nullptr ? d->values[i] : "UNDEF");
  }
}
