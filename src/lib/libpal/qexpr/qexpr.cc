// Rule sets: adding and committing rules, includes, copies, walks and dumps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/pl_map.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/pl_owner.h"
#include "libpal/hash/crc.h"
#include "libpal/basic/pl_check.h"
#include "libpal/qexpr/internal/qexpr_internal.h"
#include "libpal/string/str_conv_esc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_var.h"

namespace {

void put_err(char* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put_err(char* err, const char* fmt, ...) {
  if (err == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  (void)vsnprintf(err, QEXPR_ERR_SIZE, fmt, ap);
  va_end(ap);
}

// The date words of "$" expansion: the local date today, a week, a month (30 days) and a year
// (365 days) ago, as "YYYY-MM-DD".
char* date_word(const char* name) {
  struct word {
    const char* name;
    int64_t back;
  };
  static constexpr word kWords[] = {
      {"today", 0}, {"last_week", 604800}, {"last_mon", 2592000}, {"last_year", 31536000}};
  for (const word& w : kWords) {
    if (std::strcmp(name, w.name) != 0) continue;
    const auto sec = static_cast<time_t>(os_time_sec() - w.back);
    struct tm t {};
    char buf[32] = "0000-00-00";
    if (localtime_r(&sec, &t) != nullptr) {
      (void)snprintf(buf, sizeof(buf), "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday);
    }
    return os_strdup(buf);
  }
  return nullptr;
}

// Getter of "$" expansion: the context's user variables, the date words, the environment.
char* var_get(const char* name, void* user) {
  const auto* ctx = static_cast<const qexpr_ctx*>(user);
  if (ctx != nullptr && ctx->vars != nullptr) {
    const auto* v = static_cast<const char*>(pl_map_get_locked(ctx->vars, name));
    if (v != nullptr) return os_strdup(v);
  }
  if (char* d = date_word(name)) return d;
  return str_var_get_env(name, nullptr);
}

// Reads a regular file whole into *out. A path that is no regular file (a directory, a FIFO, a
// device) is refused with EINVAL before anything is read from it.
bool read_regular(const char* path, std::string* out) {
  qv::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  return qexpr_border(false, [&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd.get(), buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      out->append(buf, static_cast<size_t>(n));
    }
  });
}

bool has_blank(const char* s) { return std::strpbrk(s, " \t") != nullptr; }

// One dump line of a rule. check_form writes a command's blank value in double quotes, unescaped.
void dump_rule(std::string* s, const qexpr_rule& r, bool check_form) {
  char esc[1024];
  (void)str_escape_tab_buf(r.value, esc, sizeof(esc));
  char line[2048];
  const char* pre = r.enabled != 0 ? "" : "~ ";
  if (r.kind == QEXPR_COMMAND) {
    if (!has_blank(r.value)) {
      (void)snprintf(line, sizeof(line), "%s@ %s %s\n", pre, r.var, esc);
    } else if (check_form) {
      (void)snprintf(line, sizeof(line), "%s@ %s \"%s\"\n", pre, r.var, r.value);
    } else {
      (void)snprintf(line, sizeof(line), "%s@ %s '%s'\n", pre, r.var, esc);
    }
  } else {
    const char* neg = r.kind == QEXPR_NEGATED ? "!" : "";
    (void)snprintf(line, sizeof(line),
                   has_blank(r.value) ? "%s%s %s %s \"%s\"\n" : "%s%s %s %s %s\n", pre, neg, r.var,
                   qexpr_opcode_name(r.opcode), esc);
  }
  *s += line;
}

char* dump(qexpr* h, bool with_include) {
  PL_CHK_ASSERT("pal", h!=NULL, nullptr);
  const qv::lock lk(h->mutex);
  return qexpr_border<char*>(nullptr, [&]() -> char* {
    h->mutex.assert_held();
    std::string s = h->mode == 1 ? "# rule_mode=and\n" : "# rule_mode=or\n";
    s += "#main----------------------\n";
    for (const qexpr_rule& r : h->rules) dump_rule(&s, r, false);
    if (with_include) {
      s += "#include-------------------\n";
      for (const qexpr_rule& r : h->include_rules) dump_rule(&s, r, false);
    }
    s += "#end-----------------------\n";
    return os_strndup(s.data(), s.size());
  });
}

// Adds one rule to the pending list of the current level; 0, -1, -2 (unknown name) or -3 (value
// too long after expansion).
int add_rule(qexpr* h, int enabled, const char* name, int opcode, const char* value, int expand,
             int kind) {
  qexpr_rule r{};
  r.enabled = enabled != 0 ? 1 : 0;
  r.kind = kind;
  r.opcode = kind == QEXPR_COMMAND ? 0 : opcode;
  if (std::strlen(name) >= sizeof(r.var)) return -3;
  std::strcpy(r.var, name);
  qv::heap_ptr<char> expanded;
  if (expand != 0 && std::strchr(value, '$') != nullptr) {
    expanded.reset(str_expand_vars_imp(value, var_get, h->ctx));
    if (!expanded) return -1;
    value = expanded.get();
  }
  if (std::strlen(value) >= sizeof(r.value)) return -3;
  std::strcpy(r.value, value);
  r.num = str_parse_u64(r.value);
  const qexpr_ctx* ctx = h->ctx;
  if (ctx != nullptr && kind != QEXPR_COMMAND &&
      (ctx->fields == nullptr || str_map_get(ctx->fields, name) == nullptr) &&
      (ctx->texts == nullptr || str_map_get(ctx->texts, name) == nullptr)) {
    return -2;
  }
  std::vector<qexpr_rule>& list = h->level == 0 ? h->pending : h->pending_include;
  return qexpr_border(-1, [&] {
    list.push_back(r);
    return 0;
  });
}

int parse_cb(void* user, int enabled, const char* name, int opcode, const char* value, int expand,
             int kind) {
  return add_rule(static_cast<qexpr*>(user), enabled, name, opcode, value, expand, kind);
}

// Runs the commands of the pending list of h->level. 0, or -1 with err.
int commit_level(qexpr* h, char* err) {
  // An include appends to pending_include while pending is walked; index, never iterate.
  std::vector<qexpr_rule>& list = h->level == 0 ? h->pending : h->pending_include;
  for (size_t i = 0; i < list.size(); i++) {
    const qexpr_rule r = list[i];
    if (r.kind != QEXPR_COMMAND) continue;
    if (std::strcmp(r.var, "rule_mode") == 0) {
      if (std::strcmp(r.value, "or") == 0) {
        h->mode = 0;
      } else if (std::strcmp(r.value, "and") == 0) {
        h->mode = 1;
      } else {
        put_err(err, "rule_mode = %s error, [or and]", r.value);
        return -1;
      }
    } else if (std::strcmp(r.var, "include") == 0) {
      if (h->level != 0) {
        put_err(err, "Only one level of include is supported");
        return -1;
      }
      qv::heap_ptr<char> path(str_expand_vars(r.value));
      std::string text;
      if (!path || !read_regular(path.get(), &text)) {
        const int e = errno;
        put_err(err, "include [%s][%s] error: %s", r.value, path ? path.get() : "",
                e == EINVAL ? "not a regular file" : strerror(e));
        return -1;
      }
      h->level = 1;
      int rc = qexpr_parse(text.c_str(), parse_cb, h, err);
      if (rc == 0) rc = commit_level(h, err);
      h->level = 0;
      if (rc != 0) return -1;
    } else {
      put_err(err, "unsupprot cmd [%s] error", r.var);
      return -1;
    }
  }
  return 0;
}

}  // namespace

qexpr* qexpr_new(qexpr_ctx* ctx) {
  auto* h = new (std::nothrow) qexpr;
  if (h != nullptr) h->ctx = ctx;
  return h;
}

int qexpr_free(qexpr* h) {
  delete h;
  return 0;
}

int qexpr_add_rules(qexpr* h, int enabled, const char* name, const char* op, const char* value,
                    int kind) {
  if (h == nullptr || name == nullptr || value == nullptr) return -1;
  int opcode = 0;
  if (kind != QEXPR_COMMAND) {
    opcode = qexpr_opcode_find(op != nullptr ? op : "");
    if (opcode < 0) {
      LOGE("pal", "opcode=[%s] Unsupported", op != nullptr ? op : "");
      return -1;
    }
  }
  const int rc = add_rule(h, enabled, name, opcode, value, 1, kind);
  return rc == -2 ? -2 : rc < 0 ? -1 : 0;
}

void qexpr_drop_pending(qexpr* h) {
  if (h == nullptr) return;
  h->pending.clear();
  h->pending_include.clear();
}

int qexpr_apply_pending(qexpr* h, char* err) {
  if (h == nullptr) return -1;
  h->level = 0;
  if (commit_level(h, err) != 0) {
    qexpr_drop_pending(h);
    return -1;
  }
  const qv::lock lk(h->mutex);
  h->rules.swap(h->pending);
  h->include_rules.swap(h->pending_include);
  qexpr_drop_pending(h);
  return 0;
}

int qexpr_set_rules(qexpr* h, const char* text, char* err) {
  if (err != nullptr) err[0] = '\0';
  if (h == nullptr || text == nullptr) return -1;
  qexpr_drop_pending(h);
  h->level = 0;
  const int rc = qexpr_parse(text, parse_cb, h, err);
  if (rc != 0) {
    qexpr_drop_pending(h);
    return rc;
  }
  return qexpr_apply_pending(h, err);
}

int qexpr_set_rules_file(qexpr* h, const char* path, char* err) {
  if (err != nullptr) err[0] = '\0';
  std::string text;
  if (h == nullptr || path == nullptr || !read_regular(path, &text)) {
    put_err(err, "file open failed");
    return 0;
  }
  if (qexpr_check(text.c_str(), err) != 0) return -1;
  return qexpr_set_rules(h, text.c_str(), err);
}

int qexpr_copy(qexpr* dst, qexpr* src) {
  if (dst == nullptr || src == nullptr || dst == src) return -1;
  std::vector<qexpr_rule> rules, inc;
  int32_t mode = 0;
  {
    const qv::lock lk(src->mutex);
    const bool ok = qexpr_border(false, [&] {
      src->mutex.assert_held();
      rules = src->rules;
      inc = src->include_rules;
      return true;
    });
    if (!ok) return -1;
    mode = src->mode;
  }
  const qv::lock lk(dst->mutex);
  dst->rules.swap(rules);
  dst->include_rules.swap(inc);
  dst->mode = mode;
  return 0;
}

int qexpr_foreach_rule(qexpr* h, qexpr_foreach_proc fn, void* user) {
  if (h == nullptr || fn == nullptr) return 0;
  const qv::lock lk(h->mutex);
  for (const qexpr_rule& r : h->rules) {
    const bool cmd = r.kind == QEXPR_COMMAND;
    (void)fn(r.enabled, cmd ? 1 : 0, r.var, cmd ? 0 : r.opcode, r.value, cmd ? 0 : r.kind, user,
             &r);
  }
  return 0;
}

int qexpr_has_rules(qexpr* h) {
  if (h == nullptr) return 0;
  const qv::lock lk(h->mutex);
  for (const auto* list : {&h->rules, &h->include_rules}) {
    for (const qexpr_rule& r : *list) {
      if (r.enabled != 0 && r.kind != QEXPR_COMMAND) return 1;
    }
  }
  return 0;
}

char* qexpr_dump_main_rules(qexpr* h) {
  return dump(h, false);
}

char* qexpr_dump_rules_str(qexpr* h) {
  return dump(h, true);
}

uint64_t qexpr_rules_crc(qexpr* h) {
  qv::heap_ptr<char> d(dump(h, true));
  return d ? hash_crc64(d.get(), std::strlen(d.get()), 0) : 0;
}

int qexpr_check(const char* text, char* err) {
  return qexpr_parse(text, nullptr, nullptr, err) == 0 ? 0 : -1;
}

int qexpr_check_file(const char* path, char* err) {
  std::string text;
  if (path == nullptr || !read_regular(path, &text)) {
    put_err(err, "file open failed");
    return -1;
  }
  return qexpr_check(text.c_str(), err);
}

namespace {

int check_dump_cb(void* user, int enabled, const char* name, int opcode, const char* value, int,
                  int kind) {
  qexpr_rule r{};
  r.enabled = enabled != 0 ? 1 : 0;
  r.kind = kind;
  r.opcode = opcode;
  (void)snprintf(r.var, sizeof(r.var), "%s", name);
  (void)snprintf(r.value, sizeof(r.value), "%s", value);
  return qexpr_border(-1, [&] {
    dump_rule(static_cast<std::string*>(user), r, true);
    return 0;
  });
}

}  // namespace

char* qexpr_check_dump(const char* text, char* err) {
  return qexpr_border<char*>(nullptr, [&]() -> char* {
    std::string s;
    if (qexpr_parse(text, check_dump_cb, &s, err) != 0) return nullptr;
    return os_strndup(s.data(), s.size());
  });
}

char* qexpr_check_dump_file(const char* path, char* err) {
  std::string text;
  if (path == nullptr || !read_regular(path, &text)) {
    put_err(err, "file open failed");
    return nullptr;
  }
  return qexpr_check_dump(text.c_str(), err);
}
