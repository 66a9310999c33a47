// The lexer of the path language: fixed rows tried in order (two-character operators before
// their one-character prefixes), then the readers of labels, numbers, quoted strings and
// regular expressions.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "jsonfilter/internal/jp_internal.h"

namespace {

struct fixed_row {
  const char* text;
  int32_t kind;
};

// Rows in the lexer's order; the readers for "/", quotes, labels and numbers come after them.
constexpr fixed_row kRows[] = {
    {"<=", JP_LE},     {">=", JP_GE},     {"!=", JP_NE},     {"&&", JP_AND},  {"||", JP_OR},
    {".", JP_DOT},     {"[", JP_LBRACK},  {"]", JP_RBRACK},  {"(", JP_LPAREN}, {")", JP_RPAREN},
    {",", JP_UNION},   {"$", JP_ROOT},    {"@", JP_THIS},    {"<", JP_LT},     {">", JP_GT},
    {"=", JP_EQ},      {"~", JP_MATCH},   {"!", JP_NOT},     {"*", JP_WILD},
};

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
int hex_val(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads the quoted text that starts after the delimiter at *i. Escapes: \a \b \e \f \n \r \t \v,
// \xHH, \uHHHH and octal \N..\NNN give that character (UTF-8); any other escaped character
// stands for itself in a string and keeps its backslash in an expression. A code of 0 is refused
// as a bad escape: the text could not carry it.
int32_t read_quoted(std::string_view s, size_t* i, char delim, bool regex, std::string* out) {
  size_t p = *i;
  while (true) {
    if (p >= s.size()) return JP_ERR_UNTERMINATED;
    const unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == static_cast<unsigned char>(delim)) {
      p++;
      break;
    }
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
      p++;
    } else {
      if (p + 1 >= s.size()) return JP_ERR_UNTERMINATED;
      const unsigned char e = static_cast<unsigned char>(s[p + 1]);
      p += 2;
      static constexpr const char kSimple[] = "a\ab\be\x1b" "f\fn\nr\rt\tv\v";
      const char* hit = nullptr;
      for (const char* k = kSimple; *k != '\0'; k += 2) {
        if (static_cast<unsigned char>(*k) == e) hit = k;
      }
      if (hit != nullptr) {
        out->push_back(hit[1]);
      } else if (e == 'x' || e == 'u') {
        const size_t digits = e == 'x' ? 2 : 4;
        uint32_t cp = 0;
        for (size_t k = 0; k < digits; k++) {
          const int h = p + k < s.size() ? hex_val(static_cast<unsigned char>(s[p + k])) : -1;
          if (h < 0) return JP_ERR_BAD_ESCAPE;
          cp = cp * 16 + static_cast<uint32_t>(h);
        }
        p += digits;
        if (cp == 0) return JP_ERR_BAD_ESCAPE;
        put_utf8(out, cp);
      } else if (e >= '0' && e <= '7') {
        uint32_t cp = e - '0';
        for (int k = 0; k < 2 && p < s.size() && s[p] >= '0' && s[p] <= '7'; k++, p++) {
          cp = cp * 8 + static_cast<uint32_t>(s[p] - '0');
        }
        if (cp == 0 || cp >= 256) return JP_ERR_BAD_ESCAPE;
        put_utf8(out, cp);
      } else {
        if (regex) out->push_back('\\');
        out->push_back(static_cast<char>(e));
      }
    }
    if (out->size() > JP_MAX_TEXT) return JP_ERR_TOO_LONG;
  }
  *i = p;
  return 0;
}

}  // namespace

int32_t qv::jp_lex_next(std::string_view s, size_t* pos, jp_token* tok) {
  size_t i = *pos;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) i++;
  tok->pos = i;
  tok->num = 0;
  tok->text.clear();
  if (i >= s.size()) {
    tok->kind = JP_END;
    *pos = i;
    return 0;
  }
  for (const fixed_row& r : kRows) {
    const size_t n = std::strlen(r.text);
    if (s.substr(i, n) == r.text) {
      tok->kind = r.kind;
      *pos = i + n;
      return 0;
    }
  }
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '/') {
    size_t p = i + 1;
    const int32_t rc = read_quoted(s, &p, '/', true, &tok->text);
    if (rc != 0) return rc;
    int64_t flags = REG_NOSUB | REG_NEWLINE;
    for (; p < s.size(); p++) {
      if (s[p] == 'i') {
        flags |= REG_ICASE;
      } else if (s[p] == 'e') {
        flags |= REG_EXTENDED;
      } else if (s[p] == 's') {
        flags &= ~static_cast<int64_t>(REG_NEWLINE);
      } else {
        break;
      }
    }
    tok->kind = JP_REGEX;
    tok->num = flags;
    *pos = p;
    return 0;
  }
  if (c == '\'' || c == '"') {
    size_t p = i + 1;
    const int32_t rc = read_quoted(s, &p, static_cast<char>(c), false, &tok->text);
    if (rc != 0) return rc;
    tok->kind = JP_STRING;
    *pos = p;
    return 0;
  }
  if (c == '_' || is_alpha(c)) {
    size_t p = i;
    while (p < s.size() && (s[p] == '_' || is_alpha(static_cast<unsigned char>(s[p])) ||
                            is_digit(static_cast<unsigned char>(s[p])))) {
      p++;
    }
    if (p - i > JP_MAX_TEXT) return JP_ERR_TOO_LONG;
    tok->text.assign(s.substr(i, p - i));
    tok->kind = JP_LABEL;
    if (tok->text == "true" || tok->text == "false") {
      tok->kind = JP_BOOL;
      tok->num = tok->text == "true" ? 1 : 0;
    }
    *pos = p;
    return 0;
  }
  if (c == '-' || is_digit(c)) {
    size_t p = i + (c == '-' ? 1 : 0);
    const size_t digits = p;
    while (p < s.size() && is_digit(static_cast<unsigned char>(s[p]))) p++;
    if (p == digits) return JP_ERR_BAD_ESCAPE;
    // strtol needs a terminated text; the digits are copied (a run beyond the long range
    // saturates, as strtol does).
    const std::string num(s.substr(i, p - i));
    errno = 0;
    tok->num = std::strtol(num.c_str(), nullptr, 10);
    tok->kind = JP_NUMBER;
    *pos = p;
    return 0;
  }
  return JP_ERR_BAD_CHAR;
}
