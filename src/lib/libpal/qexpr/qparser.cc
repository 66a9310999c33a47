// The rule-text parser: one pass with a state machine; each finished rule goes through
// expr_check (operator lookup, escape decoding, the caller's callback).
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/qexpr/internal/qexpr_internal.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/str_escape.h"

namespace {

// Parser states; the number is what the incomplete-expression message shows.
enum state : int {
  S_START = 0,     // between rules
  S_TILDE = 1,     // after "~"
  S_PREFIX = 2,    // after "!" or "@"
  S_NAME = 3,      // in the name
  S_AFTER_NAME = 4,
  S_OP = 5,        // in the operator
  S_AFTER_OP = 6,  // before the value
  S_BARE = 7,      // in a bare value
  S_DQ = 8,        // in a double-quoted value
  S_SQ = 9,        // in a single-quoted value
  S_AFTER_VALUE = 10,
  S_COMMENT = 11,   // "#" comment
  S_QCOMMENT = 12,  // "'" comment
};

constexpr size_t kNameMax = 255;
constexpr size_t kOpMax = 63;
constexpr size_t kValueMax = 255;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_name_start(int c) { return std::isalpha(c) != 0 || c == '_'; }
bool is_name_char(int c) {
  return std::isalnum(c) != 0 || c == '.' || c == '@' || c == '_' || c == '-';
}
bool is_op_char(int c) {
  return c == '=' || c == '!' || c == '<' || c == '>' || std::isalnum(c) != 0;
}

void put_err(char* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put_err(char* err, const char* fmt, ...) {
  if (err == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  (void)vsnprintf(err, QEXPR_ERR_SIZE, fmt, ap);
  va_end(ap);
}

class parser {
 public:
  parser(qexpr_rule_proc fn, void* user, char* err) : fn_(fn), user_(user), err_(err) {}

  int run(const char* text) {
    for (const char* p = text; *p != '\0'; p++) {
      const int c = static_cast<unsigned char>(*p);
      const int rc = step(c);
      if (rc != 0) return rc;
      if (c == '\n') {
        line_++;
        col_ = 0;
      } else {
        col_++;
      }
    }
    switch (st_) {
      case S_START:
      case S_COMMENT:
      case S_AFTER_VALUE:
        return 0;
      case S_BARE:
      case S_DQ:
        return finish();
      default:
        put_err(err_, "%d:0 mode=%d Incomplete expression error", line_, st_);
        return -1;
    }
  }

 private:
  // The error of character c at the current place.
  int char_err(int c, const char* what) {
    put_err(err_, "%d:%d [%c-0x%2x] %s", line_, col_ + 1, c, c, what);
    return -1;
  }

  void begin_rule() {
    enabled_ = 1;
    kind_ = QEXPR_RULE;
    name_.clear();
    op_.clear();
    value_.clear();
    expand_ = 1;
  }

  // Ends the rule in progress: expr_check.
  int finish() {
    const int rc = qexpr_expr_check(fn_, user_, err_, line_, enabled_, name_.c_str(),
                                    op_.c_str(), value_.c_str(), expand_, kind_);
    st_ = S_START;
    return rc;
  }

  int start_name(int c) {
    name_.assign(1, static_cast<char>(c));
    st_ = S_NAME;
    return 0;
  }

  int step(int c) {
    switch (st_) {
      case S_START:
        if (is_blank(c) || c == '\n' || c == ';') return 0;
        if (c == '#') {
          st_ = S_COMMENT;
          return 0;
        }
        if (c == '\'') {
          st_ = S_QCOMMENT;
          return 0;
        }
        begin_rule();
        if (c == '~') {
          enabled_ = 0;
          st_ = S_TILDE;
          return 0;
        }
        if (c == '!' || c == '@') {
          kind_ = c == '!' ? QEXPR_NEGATED : QEXPR_COMMAND;
          st_ = S_PREFIX;
          return 0;
        }
        if (is_name_start(c)) return start_name(c);
        return char_err(c, "error: Var must start with letter or underscore");
      case S_TILDE:
        if (c == ' ') return 0;
        if (c == '!' || c == '@') {
          kind_ = c == '!' ? QEXPR_NEGATED : QEXPR_COMMAND;
          st_ = S_PREFIX;
          return 0;
        }
        if (is_name_start(c)) return start_name(c);
        return char_err(c, "error:  ban_cmd character cannot appear");
      case S_PREFIX:
        if (c == ' ') return 0;
        if (is_name_start(c)) return start_name(c);
        return char_err(c, "error: Var must start with letter or underscore");
      case S_NAME:
        if (c == ' ') {
          st_ = kind_ == QEXPR_COMMAND ? S_AFTER_OP : S_AFTER_NAME;
          return 0;
        }
        if (kind_ != QEXPR_COMMAND && (c == '=' || c == '!' || c == '<' || c == '>')) {
          op_.assign(1, static_cast<char>(c));
          st_ = S_OP;
          return 0;
        }
        if (!is_name_char(c)) return char_err(c, "syntax error=2");
        if (name_.size() >= kNameMax) return char_err(c, "syntax error=7");
        name_ += static_cast<char>(c);
        return 0;
      case S_AFTER_NAME:
        if (c == ' ') return 0;
        if (!is_op_char(c)) return char_err(c, "syntax error=3");
        op_.assign(1, static_cast<char>(c));
        st_ = S_OP;
        return 0;
      case S_OP:
        if (c == ' ' || c == '\t') {
          st_ = S_AFTER_OP;
          return 0;
        }
        if ((op_[0] == '=' || op_[0] == '<' || op_[0] == '>') && std::isalnum(c) != 0) {
          // «n>=5»: a letter or digit after a symbol operator begins the value.
          value_.assign(1, static_cast<char>(c));
          st_ = S_BARE;
          return 0;
        }
        if (!is_op_char(c)) return char_err(c, "syntax error=4");
        if (op_.size() >= kOpMax) return char_err(c, "syntax error=7");
        op_ += static_cast<char>(c);
        return 0;
      case S_AFTER_OP:
        if (c == ' ' || c == '\t') return 0;
        if (c == '\n' || c == '\r' || c == ';' || c == '#') return char_err(c, "syntax error=5");
        if (c == '"') {
          st_ = S_DQ;
          return 0;
        }
        if (c == '\'') {
          expand_ = 0;
          st_ = S_SQ;
          return 0;
        }
        value_.assign(1, static_cast<char>(c));
        st_ = S_BARE;
        return 0;
      case S_BARE:
        if (is_blank(c) || c == '\n' || c == ';' || c == '#') {
          const int rc = finish();
          if (rc != 0) return rc;
          st_ = is_blank(c) ? S_AFTER_VALUE : c == '#' ? S_COMMENT : S_START;
          return 0;
        }
        return add_value(c);
      case S_DQ:
      case S_SQ:
        if (c == (st_ == S_DQ ? '"' : '\'')) {
          if (value_.empty()) return char_err(c, "syntax error=5");
          const int rc = finish();
          if (rc != 0) return rc;
          st_ = S_AFTER_VALUE;
          return 0;
        }
        if (st_ == S_SQ && value_.empty() && c == ' ') return 0;  // leading blanks dropped
        return add_value(c);
      case S_AFTER_VALUE:
        if (is_blank(c)) return 0;
        if (c == '\n' || c == ';') {
          st_ = S_START;
          return 0;
        }
        if (c == '#') {
          st_ = S_COMMENT;
          return 0;
        }
        return char_err(c, "syntax error=6");
      case S_COMMENT:
        if (c == '\n' || c == ';') st_ = S_START;
        return 0;
      case S_QCOMMENT:
        if (c == '\'') st_ = S_START;
        return 0;
    }
    return 0;
  }

  int add_value(int c) {
    if (value_.size() >= kValueMax) return char_err(c, "syntax error=7");
    value_ += static_cast<char>(c);
    return 0;
  }

  qexpr_rule_proc fn_;
  void* user_;
  char* err_;
  int line_ = 1;
  int col_ = 0;  // characters before the current one on its line
  state st_ = S_START;
  int enabled_ = 1;
  int kind_ = QEXPR_RULE;
  int expand_ = 1;
  std::string name_, op_, value_;
};

}  // namespace

int qexpr_expr_check(qexpr_rule_proc fn, void* user, char* err, int line, int enabled,
                     const char* name, const char* op, const char* value, int expand, int kind) {
  int opcode = 0;
  if (kind != QEXPR_COMMAND) {
    opcode = qexpr_opcode_find(op);
    if (opcode < 0) {
      put_err(err, "%d:0 opcode=[%s] Unsupported", line, op);
      return -1;
    }
  }
  char decoded[kValueMax + 1];
  size_t len = 0;
  (void)str_unescape_cstr_buf(value, decoded, sizeof(decoded), &len);
  const char* v = decoded;
  if (len <= 1 && value[0] != '\0') {
    LOGD("pal", "avg2=%s escape fail\n", value);
    v = value;
  }
  if (fn == nullptr) return 0;
  const int rc = fn(user, enabled, name, opcode, v, kind != QEXPR_COMMAND ? expand : 0, kind);
  if (rc == -2) {
    put_err(err, "var [%s] does not exist", name);
  } else if (rc == -3) {
    put_err(err, "%d:0 [%s] syntax error=7", line, name);
  } else if (rc < 0) {
    put_err(err, "expr malloc failed");
  }
  return rc < 0 ? rc : 0;
}

int qexpr_parse(const char* text, qexpr_rule_proc fn, void* user, char* err) {
  if (err != nullptr) err[0] = '\0';
  if (text == nullptr) return -1;
  return qexpr_border(-1, [&] { return parser(fn, user, err).run(text); });
}
