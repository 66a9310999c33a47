// Pieces shared by the rule-set, parser and evaluation sources.
#pragma once

#include <mutex>
#include <vector>

#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/qexpr/qexpr.h"

struct qexpr {
  qexpr_ctx* ctx = nullptr;
  int32_t mode = 0;  // 0 "or", 1 "and"
  qv::mutex mutex;
  std::vector<qexpr_rule> rules GUARDED_BY(mutex);  // active lists
  std::vector<qexpr_rule> include_rules GUARDED_BY(mutex);
  std::vector<qexpr_rule> pending;  // filled by a parse under way
  std::vector<qexpr_rule> pending_include;
  int32_t level = 0;  // 1 while an included file is parsed
};

// The end of one parsed rule: operator lookup, escape decoding, then fn (see qexpr_parse).
int qexpr_expr_check(qexpr_rule_proc fn, void* user, char* err, int line, int enabled,
                     const char* name, const char* op, const char* value, int expand, int kind);

// pl_border for the rule code.
template <class R, class F>
R qexpr_border(R on_oom, F&& body) {
  return pl_border<R>(on_oom, static_cast<F&&>(body));
}
