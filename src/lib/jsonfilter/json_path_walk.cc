// The matcher: walks a parsed query over a json-c document. Member and index segments step
// straight to their value; every other segment (wildcard, union, comparison, test) keeps the
// members of an object in member order, or the elements of an array in index order, for which
// its test holds. Comparisons resolve each side to a number, string or boolean; "~" runs a POSIX
// regular expression. Recursion follows the document (at most JP_MAX_DEPTH deep) and the query's
// own nesting (as deep at most).
#include <json-c/json.h>
#include <regex.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "jsonfilter/internal/jp_internal.h"

namespace {

struct candidate {
  json_object* value;
  int64_t index;     // array index, -1 for an object member
  const char* name;  // member name, NULL for an array element
};

enum class vkind { none, number, string, boolean, regex };

struct operand_val {
  vkind kind = vkind::none;
  int64_t num = 0;
  std::string text;
  const jp_op* node = nullptr;  // the expression node of a regex operand
};

bool test(json_object* root, const jp_op* op, const candidate& c);

bool walk_any(json_object* root, json_object* from, const jp_op* seg) {
  std::vector<json_object*> found;
  jp_walk(root, from, seg, &found, 1);
  return !found.empty();
}

operand_val resolve(json_object* root, const jp_op* op, const candidate& c) {
  operand_val v;
  switch (op->kind) {
    case JP_NUMBER:
      v.kind = vkind::number;
      v.num = op->num;
      break;
    case JP_BOOL:
      v.kind = vkind::boolean;
      v.num = op->num;
      break;
    case JP_STRING:
      v.kind = vkind::string;
      v.text = op->text;
      break;
    case JP_REGEX:
      v.kind = vkind::regex;
      v.text = op->text;
      v.num = op->num;
      v.node = op;
      break;
    case JP_ROOT:
    case JP_THIS: {
      std::vector<json_object*> found;
      jp_walk(root, op->kind == JP_ROOT ? root : c.value, op->child, &found, 1);
      if (found.empty() || found[0] == nullptr) break;
      json_object* j = found[0];
      switch (json_object_get_type(j)) {
        case json_type_int:
          v.kind = vkind::number;
          v.num = json_object_get_int64(j);
          break;
        case json_type_string:
          v.kind = vkind::string;
          v.text.assign(json_object_get_string(j), static_cast<size_t>(json_object_get_string_len(j)));
          break;
        case json_type_boolean:
          v.kind = vkind::boolean;
          v.num = json_object_get_boolean(j) ? 1 : 0;
          break;
        default:
          break;
      }
      break;
    }
    default:
      break;
  }
  return v;
}

// The text a value is matched as: a number in decimal, a string itself, a boolean "true" or
// "false"; false for an expression or nothing.
bool subject_text(const operand_val& v, std::string* out) {
  switch (v.kind) {
    case vkind::number: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%" PRId64, v.num);
      *out = buf;
      return true;
    }
    case vkind::string:
      *out = v.text;
      return true;
    case vkind::boolean:
      *out = v.num != 0 ? "true" : "false";
      return true;
    default:
      return false;
  }
}

bool regex_match(const operand_val& pattern, const std::string& subject) {
  const std::string text = subject;
  if (pattern.kind == vkind::regex) {
    // A literal expression is compiled once per query.
    auto* node = const_cast<jp_op*>(pattern.node);
    if (!node->re_tried) {
      node->re_tried = true;
      node->re = std::make_unique<jp_regex>();
      node->re->ok = regcomp(&node->re->re, node->text.c_str(), static_cast<int>(node->num)) == 0;
    }
    return node->re->ok && regexec(&node->re->re, text.c_str(), 0, nullptr, 0) == 0;
  }
  std::string pat;
  if (!subject_text(pattern, &pat)) return false;
  jp_regex re;
  re.ok = regcomp(&re.re, pat.c_str(), REG_NOSUB | REG_NEWLINE) == 0;
  return re.ok && regexec(&re.re, text.c_str(), 0, nullptr, 0) == 0;
}

bool compare(json_object* root, const jp_op* op, const candidate& c) {
  const operand_val l = resolve(root, op->child, c);
  const operand_val r = resolve(root, op->child->next, c);
  if (op->kind == JP_MATCH) {
    std::string subject;
    if (l.kind == vkind::regex) return subject_text(r, &subject) && regex_match(l, subject);
    return subject_text(l, &subject) && regex_match(r, subject);
  }
  if (l.kind != r.kind || l.kind == vkind::none || l.kind == vkind::regex) return false;
  int order = 0;
  if (l.kind == vkind::string) {
    order = std::strcmp(l.text.c_str(), r.text.c_str());
  } else {
    order = l.num < r.num ? -1 : (l.num > r.num ? 1 : 0);
  }
  switch (op->kind) {
    case JP_EQ: return order == 0;
    case JP_NE: return order != 0;
    case JP_GT: return order > 0;
    case JP_GE: return order >= 0;
    case JP_LT: return order < 0;
    case JP_LE: return order <= 0;
    default: return false;
  }
}

bool test(json_object* root, const jp_op* op, const candidate& c) {
  switch (op->kind) {
    case JP_AND:
      for (const jp_op* k = op->child; k != nullptr; k = k->next) {
        if (!test(root, k, c)) return false;
      }
      return true;
    case JP_OR:
    case JP_UNION:
      for (const jp_op* k = op->child; k != nullptr; k = k->next) {
        if (test(root, k, c)) return true;
      }
      return false;
    case JP_NOT:
      return !test(root, op->child, c);
    case JP_WILD:
      return true;
    case JP_NUMBER:
      return c.index >= 0 && c.index == op->num;
    case JP_STRING:
      return c.name != nullptr && op->text == c.name;
    case JP_ROOT:
      return walk_any(root, root, op->child);
    case JP_THIS:
      return walk_any(root, c.value, op->child);
    case JP_EQ:
    case JP_NE:
    case JP_GT:
    case JP_GE:
    case JP_LT:
    case JP_LE:
    case JP_MATCH:
      return compare(root, op, c);
    default:
      return false;
  }
}

}  // namespace

void jp_walk(json_object* root, json_object* v, const jp_op* seg, std::vector<json_object*>* out,
             size_t limit) {
  if (out->size() >= limit) return;
  if (seg == nullptr) {
    out->push_back(v);
    return;
  }
  const json_type type = json_object_get_type(v);
  if (seg->kind == JP_LABEL || seg->kind == JP_STRING) {
    json_object* m = nullptr;
    if (type == json_type_object && json_object_object_get_ex(v, seg->text.c_str(), &m)) {
      jp_walk(root, m, seg->next, out, limit);
    }
    return;
  }
  if (seg->kind == JP_NUMBER) {
    if (type != json_type_array) return;
    const int64_t len = static_cast<int64_t>(json_object_array_length(v));
    int64_t i = seg->num;
    if (i < 0) i += len;
    if (i >= 0 && i < len) {
      jp_walk(root, json_object_array_get_idx(v, static_cast<size_t>(i)), seg->next, out, limit);
    }
    return;
  }
  if (type == json_type_object) {
    json_object_object_foreach(v, key, val) {
      if (out->size() >= limit) return;
      if (test(root, seg, candidate{val, -1, key})) jp_walk(root, val, seg->next, out, limit);
    }
  } else if (type == json_type_array) {
    const size_t len = json_object_array_length(v);
    for (size_t i = 0; i < len && out->size() < limit; i++) {
      json_object* e = json_object_array_get_idx(v, i);
      if (test(root, seg, candidate{e, static_cast<int64_t>(i), nullptr})) {
        jp_walk(root, e, seg->next, out, limit);
      }
    }
  }
}
