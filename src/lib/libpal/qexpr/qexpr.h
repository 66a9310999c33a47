// Rule expressions: a small rule language that decides, for a record with named fields, whether
// the record stays or is dropped. A rule set is written as text (or read from a file, with one
// level of include), checked with line and column in its error messages, and evaluated against
// any record through a callback that gives a field's value by name.
//
// Rule text: rules separated by newlines or ";"; "#" comments to the line end or the next ";";
// a "'" where a rule would begin comments up to the next "'". A rule is an optional "~"
// (disabled), an optional "!" (negated) or "@" (command), a name, and, except for commands, an
// operator and a value (bare, "double-quoted" or 'single-quoted'; single quotes keep "$" as it
// is). Commands: "@ rule_mode or|and" and "@ include <path>".
//
// Error texts (written into the caller's 4096-byte buffer, 1-based line and column):
//   "%d:%d [%c-0x%2x] error: Var must start with letter or underscore"
//   "%d:%d [%c-0x%2x] error:  ban_cmd character cannot appear"
//   "%d:%d [%c-0x%2x] syntax error=N": 2 a bad character in a name, 3 a bad first operator
//   character, 4 a bad operator character, 5 a line end (or an empty quoted value) where the
//   value should be, 6 text after the value, 7 a name or value longer than 255 characters or an
//   operator longer than 63; "%d:0 [%s] syntax error=7" (with the name) for a value that grows
//   past 255 characters through "$" expansion
//   "%d:0 mode=%d Incomplete expression error", "%d:0 opcode=[%s] Unsupported",
//   "var [%s] does not exist", "expr malloc failed", and from committing "rule_mode = %s error,
//   [or and]", "Only one level of include is supported", "include [%s][%s] error: %s",
//   "unsupprot cmd [%s] error"; the file forms: "file open failed".
//
// Thread safety: a rule set's mutex guards its active rules during commit, evaluation, the dumps
// and qexpr_foreach_rule, so a record writer may evaluate while another thread replaces the
// rules. Parsing and the pending lists are not locked: one thread at a time changes the rules.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_map;
struct pl_map;
struct qexpr;

inline constexpr size_t QEXPR_ERR_SIZE = 4096;

// Value type codes under evaluation: unsigned numbers of 8, 16, 32, 64 bits, and text.
inline constexpr int32_t QEXPR_T_U8 = 2;
inline constexpr int32_t QEXPR_T_U16 = 6;
inline constexpr int32_t QEXPR_T_U32 = 10;
inline constexpr int32_t QEXPR_T_U64 = 14;
inline constexpr int32_t QEXPR_T_STR = 28;

// Rule kinds.
inline constexpr int32_t QEXPR_RULE = 0;
inline constexpr int32_t QEXPR_NEGATED = 1;
inline constexpr int32_t QEXPR_COMMAND = 2;

// A typed value: a number (u64, cut to the type's width) or a text (str, type QEXPR_T_STR). A
// number's text is its decimal form; a text's number is str_parse_u64 of it.
struct qexpr_val {
  int32_t type;
  uint64_t u64;
  const char* str;
};

// The optional rule context, owned by the user of a rule set. Without one: no name check, no user
// variables, debug 0, icase 1.
struct qexpr_ctx {
  str_map* fields;  // name -> qexpr_val* (the fields that carry typed values)
  str_map* texts;   // name -> text
  pl_map* vars;     // user variables for "$" expansion: name text -> value text
  int32_t debug;    // log every evaluated rule
  int32_t icase;    // text comparisons ignore case
};

// One rule.
struct qexpr_rule {
  uint8_t enabled;  // 0 for a rule written with "~": listed, never evaluated
  char var[256];    // field name, or the command word
  int32_t opcode;   // operator id (0 for commands)
  char value[256];  // operand, escapes decoded and "$" references expanded
  uint64_t num;     // str_parse_u64 of value
  int32_t kind;     // QEXPR_RULE, QEXPR_NEGATED or QEXPR_COMMAND
};

// Parser callback, once per rule: (user, enabled, name, opcode, value, expand, kind) -> 0, -2 for
// an unknown name, -3 for a value too long after expansion, another negative value for a failure.
// expand is set for rules that are no commands and whose value was not single-quoted.
using qexpr_rule_proc = int (*)(void* user, int enabled, const char* name, int opcode,
                                const char* value, int expand, int kind);
// Value callback of the filter: 0 with the field's value in *out, negative when the record has no
// such field. A text stays valid until the callback is called again.
using qexpr_value_proc = int (*)(const char* name, qexpr_val* out, void* user);
// Callback of qexpr_foreach_rule (commands pass opcode 0 and kind 0); its result is ignored.
using qexpr_foreach_proc = int (*)(int enabled, int is_cmd, const char* name, int opcode,
                                   const char* value, int kind, void* user,
                                   const qexpr_rule* rule);

// The operator's name for an id (plain, negated or case-insensitive), or "" for an unknown id.
const char* qexpr_opcode_name(int id);
// The id of an operator name from the table, or -1.
int qexpr_opcode_find(const char* name);

// A new empty rule set in mode "or", or NULL. The context (may be NULL) must outlive it.
qexpr* qexpr_new(qexpr_ctx* ctx);
// Frees every rule and the record; 0. NULL is ignored.
int qexpr_free(qexpr* h);
// Parses and commits text: 0, or negative with the error text in err (may be NULL) and the
// active rules unchanged.
[[nodiscard]] int qexpr_set_rules(qexpr* h, const char* text, char* err);
// The same with the text of a file, after a syntax check. A file that cannot be read (or is no
// regular file) gives 0, "file open failed" in err, and changes nothing.
[[nodiscard]] int qexpr_set_rules_file(qexpr* h, const char* path, char* err);
// Adds one rule to the pending list (the operator looked up, the value expanded): 0; -2 when the
// context does not know the name; -1 otherwise (an operator not in the table logs "opcode=[%s]
// Unsupported" at error level).
[[nodiscard]] int qexpr_add_rules(qexpr* h, int enabled, const char* name, const char* op,
                                  const char* value, int kind);
// Commits the pending lists (commands run, includes parsed, then the active rules replaced at
// once): 0, or -1 with the error text in err, both pending lists dropped, the active rules kept.
[[nodiscard]] int qexpr_apply_pending(qexpr* h, char* err);
// Drops the pending lists.
void qexpr_drop_pending(qexpr* h);
// Deep copy of the source's active rules and mode into dst; 0 or -1.
[[nodiscard]] int qexpr_copy(qexpr* dst, qexpr* src);
// Calls fn for each active main rule under the lock; 0.
int qexpr_foreach_rule(qexpr* h, qexpr_foreach_proc fn, void* user);
// 1 when an enabled rule that is no command exists, else 0.
int qexpr_has_rules(qexpr* h);
// New texts (os_free) listing the mode and the main rules (and, for the second, the include
// rules); NULL with the failed check "h!=NULL" for a NULL rule set.
char* qexpr_dump_main_rules(qexpr* h);
char* qexpr_dump_rules_str(qexpr* h);
// CRC-64 of the full dump, to notice a change of rules.
uint64_t qexpr_rules_crc(qexpr* h);
// 1 to drop the record, 0 to let it pass. Field values come from get (or, without it, from the
// context's maps).
int qexpr_filter_drop(qexpr* h, qexpr_value_proc get, void* user);
// 1 when operator id holds between the value and the operand, else 0.
int expr_operate(const qexpr_val* v, const qexpr_val* operand, int id);
// expr_operate on two texts; icase turns an opcode above 1 into its case-insensitive id; log
// logs "%s [%s] [%s]\n" (operator name, text, operand) at debug level.
int expr_operate_str(const char* text, const char* operand, int opcode, int icase, int log);

// Runs the parser over text, calling fn (may be NULL) for each rule: 0, -1 with the error text,
// or fn's negative result.
[[nodiscard]] int qexpr_parse(const char* text, qexpr_rule_proc fn, void* user, char* err);
// Syntax check only: 0 or -1.
[[nodiscard]] int qexpr_check(const char* text, char* err);
[[nodiscard]] int qexpr_check_file(const char* path, char* err);
// A new text (os_free) with one line per parsed rule, or NULL on an error.
char* qexpr_check_dump(const char* text, char* err);
char* qexpr_check_dump_file(const char* path, char* err);
