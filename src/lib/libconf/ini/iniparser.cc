// The ini line reader: turns the lines of a source into dictionary entries, keeping the comment
// and blank lines before each entry with it and the lines after the last entry as the tail
// comment. A line longer than the buffer fails the whole load, so a file is never half read
// without the caller knowing; lines it cannot classify are dropped with a debug line.
#include "libconf/ini/iniparser.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_tool.h"

namespace {

int error_to_stderr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int error_to_stderr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vfprintf(stderr, fmt, ap);
  va_end(ap);
  return n;
}

ini_error_fn g_error_fn = error_to_stderr;

// Removes trailing space, TAB, LF, VT, FF and CR; returns the new length.
size_t rtrim_line(char* line) {
  size_t len = strlen(line);
  while (len > 0 && strchr(" \t\n\v\f\r", line[len - 1]) != nullptr) line[--len] = '\0';
  return len;
}

// A TAB joins a section and a key in the store, so a section name holding one cannot be kept:
// its keys would read as keys of another section.
bool tab_in_name(const char* section_line) {
  const char* end = strchr(section_line + 1, ']');
  const char* tab = strchr(section_line + 1, '\t');
  return tab != nullptr && tab < end;
}

bool is_both(const char* v, const char* q) {
  return strcmp(v, q) == 0;
}

}  // namespace

void iniparser_set_error_callback(ini_error_fn fn) {
  g_error_fn = fn != nullptr ? fn : error_to_stderr;
}

void iniparser_error(const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  g_error_fn("%s", msg);
}

int iniparser_parse_key_line(const char* line, char* key, char* value) {
  key[0] = '\0';
  value[0] = '\0';
  if (sscanf(line, "%1023[^=] = \"%1023[^\"]\"", key, value) == 2 ||
      sscanf(line, "%1023[^=] = '%1023[^']'", key, value) == 2) {
    str_trim(key);
    return 1;
  }
  if (sscanf(line, "%1023[^=] = %1023[^;#]", key, value) == 2) {
    str_trim(key);
    str_trim(value);
    if (is_both(value, "\"\"") || is_both(value, "''")) value[0] = '\0';
    return 1;
  }
  if (sscanf(line, "%1023[^=] = %1023[;#]", key, value) == 2 ||
      sscanf(line, "%1023[^=] %1023[=]", key, value) == 2) {
    str_trim(key);
    value[0] = '\0';
    return 1;
  }
  return 0;
}

ini_dict* iniparser_load_all(const ini_line_src* src) {
  ini_dict* d = ini_dict_new();
  if (d == nullptr) return nullptr;
  // 1: read in full; 0: a line too long or a read error (logged); -1: out of memory.
  const char* const fn = __func__;
  const int rc = pl_border(-1, [&] {
    char line[INI_LINE_MAX];
    char copy[INI_LINE_MAX];
    char key[INI_LINE_MAX];
    char value[INI_LINE_MAX];
    char joined[INI_JOIN_MAX];
    std::string section;
    std::string comment;
    int last = 0;
    int lineno = 0;
    line[0] = '\0';
    while (src->gets(line + last, INI_LINE_MAX - last, src->ctx) != nullptr) {
      lineno++;
      size_t len = strlen(line);
      if (len <= 1) {
        comment += '\n';
        continue;
      }
      if (line[len - 1] != '\n' && src->eof(src->ctx) == 0) {
        LOG_AT_FN(fn, LV_ERR, "conf", "input line too long in (%d): \n", lineno);
        return 0;
      }
      len = rtrim_line(line);
      if (len > 0 && line[len - 1] == '\\') {
        LOG_AT_FN(fn, LV_DBG, "conf", "null_line_3\n");
        last = static_cast<int>(len - 1);
        continue;
      }
      memcpy(copy, line, len + 1);
      const char* t = str_trim(copy);
      const size_t tlen = strlen(t);
      int stored = 0;
      if (tlen == 0) {
        comment += '\n';
      } else if (t[0] == '#' || t[0] == ';') {
        comment += line;
        comment += '\n';
      } else if (t[0] == '[' && t[tlen - 1] == ']' && !tab_in_name(t)) {
        if (sscanf(t, "[%1023[^]]", key) == 1) section = str_trim(key);
        stored = ini_entry_store(d, section.c_str(), nullptr, comment.c_str());
        comment.clear();
      } else if (t[0] == '[' && t[tlen - 1] == ']') {
        LOG_AT_FN(fn, LV_DBG, "conf", "syntax error in (%d):\n-> %s\n", lineno, line);
      } else if (iniparser_parse_key_line(t, key, value) != 0) {
        ini_join_key(joined, section.c_str(), key);
        stored = ini_entry_store(d, joined, value, comment.c_str());
        comment.clear();
      } else {
        LOG_AT_FN(fn, LV_DBG, "conf", "syntax error in (%d):\n-> %s\n", lineno, line);
      }
      last = 0;
      if (stored != 0) return -1;
    }
    if (src->error != nullptr && src->error(src->ctx) != 0) {
      LOG_AT_FN(fn, LV_ERR, "conf", "read error in (%d)\n", lineno + 1);
      return 0;
    }
    d->tail_comment = os_strdup(comment.c_str());
    return d->tail_comment != nullptr ? 1 : -1;
  });
  if (rc == 1) return d;
  // A part of the file is never taken for all of it: a later save would lose the rest.
  if (rc < 0) LOGE("conf", "memory allocation failure\n");
  ini_dict_free(d);
  return nullptr;
}
