// The operator table and the evaluation of rules against a record's values.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/memory/mem_search.h"
#include "libpal/qexpr/internal/qexpr_internal.h"
#include "libpal/regex/pl_regex.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_tool.h"

namespace {

// Names by id: the table's operators and, at id + 2, their case-insensitive variants.
constexpr const char* kOpNames[38] = {
    "findhex", "!findhex", "==",         "!=",          "==",       "!=",        "<",
    ">",       "<",        ">",          "<=",          ">=",       "<=",        ">=",
    "find",    "!find",    "find",       "!find",       "gfind",    "!gfind",    "gfind",
    "!gfind",  "startswith", "!startswith", "startswith", "!startswith", "endswith",
    "!endswith", "endswith", "!endswith", "glob",       "!glob",    "glob",      "!glob",
    "match",   "!match",   "match",      "!match",
};

// Ids of the table (the variants at id + 2 are not written in rules).
constexpr int kTableIds[] = {2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 0, 1, 22, 23, 26, 27, 30, 31, 34, 35};

bool is_number(int32_t t) {
  return t == QEXPR_T_U8 || t == QEXPR_T_U16 || t == QEXPR_T_U32 || t == QEXPR_T_U64;
}

int width_of(int32_t t) {
  return t == QEXPR_T_U8 ? 1 : t == QEXPR_T_U16 ? 2 : t == QEXPR_T_U32 ? 4 : 8;
}

uint64_t cut(uint64_t v, int width) {
  return width == 8 ? v : v & ((uint64_t{1} << (width * 8)) - 1);
}

bool starts(std::string_view t, std::string_view o, bool icase) {
  if (o.size() > t.size()) return false;
  return icase ? strncasecmp(t.data(), o.data(), o.size()) == 0 : t.substr(0, o.size()) == o;
}

bool ends(std::string_view t, std::string_view o, bool icase) {
  if (o.size() > t.size()) return false;
  const std::string_view tail = t.substr(t.size() - o.size());
  return icase ? strncasecmp(tail.data(), o.data(), o.size()) == 0 : tail == o;
}

// The operators on two texts; ids above 37 give 0.
int operate_text(const char* t, const char* o, int id) {
  if (id < 0 || id > 37) return 0;
  const bool neg = (id & 1) != 0;
  bool r = false;
  switch (id & ~1) {
    case 0:
      r = mem_search_hex(t, std::strlen(t), o) != nullptr;
      break;
    case 2:
      r = std::strcmp(t, o) == 0;
      break;
    case 4:
      r = strcasecmp(t, o) == 0;
      break;
    case 6:
      return neg ? std::strcmp(t, o) > 0 : std::strcmp(t, o) < 0;
    case 8:
      return neg ? strcasecmp(t, o) > 0 : strcasecmp(t, o) < 0;
    case 10:
      return neg ? std::strcmp(t, o) >= 0 : std::strcmp(t, o) <= 0;
    case 12:
      return neg ? strcasecmp(t, o) >= 0 : strcasecmp(t, o) <= 0;
    case 14:
      r = std::strstr(t, o) != nullptr;
      break;
    case 16:
      r = str_istr(t, o) != nullptr;
      break;
    case 18:
      r = str_find_word(t, o) != nullptr;
      break;
    case 20:
      r = str_ifind_word(t, o) != nullptr;
      break;
    case 22:
    case 24:
      r = starts(t, o, id >= 24);
      break;
    case 26:
    case 28:
      r = ends(t, o, id >= 28);
      break;
    case 30:
      r = pl_glob_match_list(t, o) != 0;
      break;
    case 32:
      r = pl_glob_imatch_list(t, o) != 0;
      break;
    case 34:
      r = regmatch(t, o);
      break;
    case 36:
      r = regmatch_icase(t, o);
      break;
  }
  return r != neg ? 1 : 0;
}

}  // namespace

const char* qexpr_opcode_name(int id) {
  return id >= 0 && id < 38 ? kOpNames[id] : "";
}

int qexpr_opcode_find(const char* name) {
  if (name == nullptr) return -1;
  for (const int id : kTableIds) {
    if (std::strcmp(kOpNames[id], name) == 0) return id;
  }
  return -1;
}

int expr_operate(const qexpr_val* v, const qexpr_val* operand, int id) {
  if (v == nullptr || operand == nullptr) return 0;
  const char* o = operand->str != nullptr ? operand->str : "";
  if (is_number(v->type)) {
    const int w = width_of(v->type);
    const uint64_t a = cut(v->u64, w);
    const uint64_t b = cut(operand->u64, w);
    switch (id) {
      case 0:
      case 1: {
        uint8_t bytes[8];
        if (w == 1) {
          bytes[0] = static_cast<uint8_t>(a);
        } else if (w == 2) {
          const auto x = static_cast<uint16_t>(a);
          std::memcpy(bytes, &x, 2);
        } else if (w == 4) {
          const auto x = static_cast<uint32_t>(a);
          std::memcpy(bytes, &x, 4);
        } else {
          std::memcpy(bytes, &a, 8);
        }
        const bool found = mem_search_hex(bytes, static_cast<size_t>(w), o) != nullptr;
        return found != (id == 1) ? 1 : 0;
      }
      case 2:
        return a == b;
      case 3:
        return a != b;
      case 6:
        return a < b;
      case 7:
        return a > b;
      case 10:
        return a <= b;
      case 11:
        return a >= b;
      default: {
        char text[128];
        (void)snprintf(text, sizeof(text), "%" PRIu64, a);
        return operate_text(text, o, id);
      }
    }
  }
  if (v->type == QEXPR_T_STR) return operate_text(v->str != nullptr ? v->str : "", o, id);
  return 0;
}

int expr_operate_str(const char* text, const char* operand, int opcode, int icase, int log) {
  const int id = icase != 0 && opcode > 1 ? opcode + 2 : opcode;
  if (log != 0) LOGD("pal", "%s [%s] [%s]\n", qexpr_opcode_name(id), text, operand);
  const qexpr_val v{QEXPR_T_STR, 0, text != nullptr ? text : ""};
  const qexpr_val o{QEXPR_T_STR, 0, operand != nullptr ? operand : ""};
  return expr_operate(&v, &o, id);
}

namespace {

// The value of field name from the context's maps: a typed value from the first, a text from the
// second. False when neither knows it.
bool ctx_value(const qexpr_ctx* ctx, const char* name, qexpr_val* out) {
  if (ctx->fields != nullptr) {
    if (const auto* v = static_cast<const qexpr_val*>(str_map_get(ctx->fields, name))) {
      *out = *v;
      return true;
    }
  }
  if (ctx->texts != nullptr) {
    if (const auto* t = static_cast<const char*>(str_map_get(ctx->texts, name))) {
      *out = {QEXPR_T_STR, 0, t};
      return true;
    }
  }
  return false;
}

}  // namespace

int qexpr_filter_drop(qexpr* h, qexpr_value_proc get, void* user) {
  if (h == nullptr) return 0;
  const qexpr_ctx* ctx = h->ctx;
  const bool debug = ctx != nullptr && ctx->debug != 0;
  const bool icase = ctx == nullptr || ctx->icase != 0;
  const qv::lock lk(h->mutex);
  const bool and_mode = h->mode == 1;
  int verdict = and_mode ? 0 : 1;
  if (get == nullptr && ctx == nullptr) return verdict;
  for (const auto* list : {&h->rules, &h->include_rules}) {
    for (const qexpr_rule& r : *list) {
      if (r.enabled == 0 || r.kind == QEXPR_COMMAND) continue;
      qexpr_val v{};
      if (get != nullptr) {
        if (get(r.var, &v, user) < 0) {
          LOGE("pal", "var_proc get_arg1 [%s] failed\n", r.var);
          continue;
        }
      } else if (!ctx_value(ctx, r.var, &v)) {
        continue;
      }
      int id = r.opcode;
      if (icase && ((v.type == QEXPR_T_STR && id >= 2) || (is_number(v.type) && id >= 14))) id += 2;
      const qexpr_val operand{QEXPR_T_STR, r.num, r.value};
      const int matched = expr_operate(&v, &operand, id);
      if (debug) {
        char num[128];
        const char* vt = v.str != nullptr ? v.str : "";
        if (is_number(v.type)) {
          (void)snprintf(num, sizeof(num), "%" PRIu64, cut(v.u64, width_of(v.type)));
          vt = num;
        }
        LOGD("pal", "%s%s %s[%s] [%s] = %d\n", r.kind == QEXPR_NEGATED ? "!" : "",
             qexpr_opcode_name(r.opcode), r.var, vt, r.value, matched);
      }
      verdict = r.kind == QEXPR_NEGATED ? matched : !matched;
      if (and_mode ? matched == 0 : matched != 0) return verdict;
    }
  }
  return verdict;
}
