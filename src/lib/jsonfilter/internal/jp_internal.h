// What the lexer, the parser and the matcher of the JSON-path filter share: tokens, the query
// tree and the parse state that owns it.
#pragma once

#include <regex.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jsonfilter/json_path.h"

// Longest label, string or expression text of a query, in bytes.
inline constexpr size_t JP_MAX_TEXT = 127;

struct jp_token {
  int32_t kind = JP_END;
  int64_t num = 0;  // number value; boolean 1/0; expression: its regcomp flags
  std::string text;
  size_t pos = 0;  // byte offset in the query
};

// Reads one token from text at *pos (blanks skipped), advancing *pos past it. 0 with the token
// (kind JP_END at the end of the text), or a negative JP_ERR_* with tok->pos at the token.
// Throws std::bad_alloc: the parser runs it inside the border.
namespace qv {
int32_t jp_lex_next(std::string_view text, size_t* pos, jp_token* tok);
}  // namespace qv

// A compiled regular expression, freed with its node.
struct jp_regex {
  regex_t re{};
  bool ok = false;
  ~jp_regex() {
    if (ok) regfree(&re);
  }
};

// A node of the query tree: a token kind with its value and its children (first child, next
// sibling). A path ($ or @) holds its segments as children; a comparison holds its two sides;
// and, or, union and "!" hold their operands.
struct jp_op {
  int32_t kind = JP_END;
  int64_t num = 0;
  std::string text;
  jp_op* child = nullptr;
  jp_op* next = nullptr;
  std::unique_ptr<jp_regex> re;  // expression nodes: compiled on first use
  bool re_tried = false;
};

// One parse: every node of the query (freed together), the root, the error and its offset.
struct jp_state {
  std::deque<jp_op> nodes;
  jp_op* root = nullptr;
  int32_t error = 0;
  size_t error_pos = 0;
};

// Parses the query into st: 0, or the error (also in st->error). May throw std::bad_alloc.
int32_t jp_parse(std::string_view path, jp_state* st);

// Appends to out (a JSON null as NULL) matches of the segments from seg on, starting at v,
// until out holds limit of them; root is the document ("$" in tests).
void jp_walk(json_object* root, json_object* v, const jp_op* seg, std::vector<json_object*>* out,
             size_t limit);
