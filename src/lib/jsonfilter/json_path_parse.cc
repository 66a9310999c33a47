// The parser of the path language: one token of lookahead pulled from the lexer as it is needed,
// so a syntax error found before a bad character wins, as in a table-driven LR parser fed token
// by token. Grammar (operators in rising binding order):
//
//   query   := path | LABEL "=" path
//   path    := ("$" | "@") segment*
//   segment := "." LABEL | "." "*" | "[" list "]"
//   list    := alt ("," alt)*
//   alt     := term ("||" term)*
//   term    := cmp ("&&" cmp)*
//   cmp     := operand [op operand]          op: = != < <= > >= ~
//   operand := BOOL | NUMBER | STRING | REGEX | "*" | "(" alt ")" | "!" operand | path
//
// The grammar is LL(1), so the kinds tested at the current token while no token was consumed
// are exactly the kinds that could come next; a syntax error reports them as its mask.
#include <string_view>

#include "jsonfilter/internal/jp_internal.h"

namespace {

struct parse_fail {};

class parser {
 public:
  parser(std::string_view text, jp_state* st) : text_(text), st_(st) {}

  jp_op* run() {
    advance();
    jp_op* q = nullptr;
    if (accept(JP_LABEL)) {
      need(JP_EQ);
      q = path_required();
    } else {
      q = path_required();
    }
    if (!at(JP_END)) fail();
    return q;
  }

 private:
  void advance() {
    const int32_t rc = qv::jp_lex_next(text_, &pos_, &tok_);
    expect_ = 0;
    if (rc != 0) {
      st_->error = rc;
      st_->error_pos = tok_.pos;
      throw parse_fail{};
    }
  }
  bool at(int32_t kind) {
    expect_ |= 1u << kind;
    return tok_.kind == kind;
  }
  bool accept(int32_t kind) {
    if (!at(kind)) return false;
    advance();
    return true;
  }
  [[noreturn]] void fail() {
    st_->error = static_cast<int32_t>(expect_);
    st_->error_pos = tok_.pos;
    throw parse_fail{};
  }
  void need(int32_t kind) {
    if (!accept(kind)) fail();
  }

  jp_op* node(int32_t kind) {
    jp_op& n = st_->nodes.emplace_back();
    n.kind = kind;
    return &n;
  }
  // A node of the current token's kind and value; the token is consumed.
  jp_op* leaf() {
    jp_op* n = node(tok_.kind);
    n->num = tok_.num;
    n->text = tok_.text;
    advance();
    return n;
  }
  // Nesting of brackets, parentheses and "!": bounded like the document's depth.
  void enter(uint32_t first_set) {
    if (++depth_ > JP_MAX_DEPTH) {
      expect_ |= first_set;
      fail();
    }
  }

  static constexpr uint32_t kOperandFirst =
      (1u << JP_BOOL) | (1u << JP_NUMBER) | (1u << JP_STRING) | (1u << JP_REGEX) |
      (1u << JP_WILD) | (1u << JP_LPAREN) | (1u << JP_NOT) | (1u << JP_ROOT) | (1u << JP_THIS);

  jp_op* path_required() {
    if (!at(JP_ROOT) && !at(JP_THIS)) fail();
    return path();
  }

  jp_op* path() {
    jp_op* p = node(tok_.kind);
    advance();
    jp_op** tail = &p->child;
    while (true) {
      jp_op* seg = nullptr;
      if (accept(JP_DOT)) {
        if (!at(JP_LABEL) && !at(JP_WILD)) fail();
        seg = leaf();
      } else if (accept(JP_LBRACK)) {
        enter(kOperandFirst);
        seg = list();
        need(JP_RBRACK);
        depth_--;
      } else {
        break;
      }
      *tail = seg;
      tail = &seg->next;
    }
    return p;
  }

  // A chain of one or more items joined by sep; two or more become one node of kind.
  template <class Item>
  jp_op* chain(int32_t sep, int32_t kind, Item item) {
    jp_op* first = (this->*item)();
    if (!at(sep)) return first;
    jp_op* n = node(kind);
    n->child = first;
    jp_op* last = first;
    while (accept(sep)) {
      last->next = (this->*item)();
      last = last->next;
    }
    return n;
  }
  jp_op* list() { return chain(JP_UNION, JP_UNION, &parser::alt); }
  jp_op* alt() { return chain(JP_OR, JP_OR, &parser::term); }
  jp_op* term() { return chain(JP_AND, JP_AND, &parser::cmp); }

  jp_op* cmp() {
    jp_op* left = operand();
    for (int32_t k = JP_EQ; k <= JP_MATCH; k++) {
      if (at(k)) {
        jp_op* n = node(k);
        advance();
        n->child = left;
        left->next = operand();
        return n;
      }
    }
    return left;
  }

  jp_op* operand() {
    if (at(JP_BOOL) || at(JP_NUMBER) || at(JP_STRING) || at(JP_REGEX) || at(JP_WILD)) {
      return leaf();
    }
    if (accept(JP_LPAREN)) {
      enter(kOperandFirst);
      jp_op* inner = alt();
      need(JP_RPAREN);
      depth_--;
      return inner;
    }
    if (accept(JP_NOT)) {
      enter(kOperandFirst);
      jp_op* n = node(JP_NOT);
      n->child = operand();
      depth_--;
      return n;
    }
    if (at(JP_ROOT) || at(JP_THIS)) return path();
    fail();
  }

  std::string_view text_;
  jp_state* st_;
  size_t pos_ = 0;
  jp_token tok_;
  uint32_t expect_ = 0;
  int depth_ = 0;
};

}  // namespace

int32_t jp_parse(std::string_view path, jp_state* st) {
  st->error = 0;
  st->error_pos = 0;
  st->root = nullptr;
  try {
    st->root = parser(path, st).run();
  } catch (const parse_fail&) {
    st->root = nullptr;
  }
  return st->error;
}
