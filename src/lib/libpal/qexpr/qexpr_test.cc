#include "libpal/qexpr/qexpr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>

#include "libpal/env/pl_owner.h"
#include "libpal/string/str_map.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

std::string take(char* p) {
  qv::heap_ptr<char> h(p);
  return h ? std::string(h.get()) : std::string("<null>");
}

// A record of named typed values for the value callback.
struct record {
  std::map<std::string, qexpr_val> f;
  record& num(const std::string& n, int32_t type, uint64_t v) {
    f[n] = {type, v, nullptr};
    return *this;
  }
  record& text(const std::string& n, const char* t) {
    f[n] = {QEXPR_T_STR, 0, t};
    return *this;
  }
};

int get_field(const char* name, qexpr_val* out, void* user) {
  const auto* r = static_cast<const record*>(user);
  const auto it = r->f.find(name);
  if (it == r->f.end()) return -1;
  *out = it->second;
  return 0;
}

struct qexpr_deleter {
  void operator()(qexpr* h) const { (void)qexpr_free(h); }
};
using qexpr_ptr = std::unique_ptr<qexpr, qexpr_deleter>;

TEST(QexprParse, ValidTextsAndEveryError) {
  struct row {
    std::string text;
    std::string err;  // "" for a valid text
  };
  const row rows[] = {
      {"level <= 4", ""},
      {"n>=5", ""},
      {"n != 5", ""},
      {"# comment\na == 1; b == 2 # tail\n", ""},
      {"'one\ntwo' a == 1", ""},
      {"~ !msg find \"two words\"", ""},
      {"@ rule_mode and; x startswith 'a b'", ""},
      {"a == \"still open", ""},
      {"name glob *.log|*.txt\r\n", ""},
      {"n!=5\n", "1:5 [\n-0x a] syntax error=4"},
      {"a ==\n", "1:5 [\n-0x a] syntax error=4"},
      {"a == \n", "1:6 [\n-0x a] syntax error=5"},
      {"a", "1:0 mode=3 Incomplete expression error"},
      {"a ==", "1:0 mode=5 Incomplete expression error"},
      {"'open", "1:0 mode=12 Incomplete expression error"},
      {"1a == 2", "1:1 [1-0x31] error: Var must start with letter or underscore"},
      {"! 2", "1:3 [2-0x32] error: Var must start with letter or underscore"},
      {"~ 5", "1:3 [5-0x35] error:  ban_cmd character cannot appear"},
      {"a\t== 1", "1:2 [\t-0x 9] syntax error=2"},
      {"a == 1 x", "1:8 [x-0x78] syntax error=6"},
      {"a ^= 1", "1:3 [^-0x5e] syntax error=3"},
      {"a == 1\nb =~ 2", "2:4 [~-0x7e] syntax error=4"},
      {"a foo 1", "1:0 opcode=[foo] Unsupported"},
      {"a == ''", "1:7 ['-0x27] syntax error=5"},
      {std::string(256, 'n') + " == 1", "1:256 [n-0x6e] syntax error=7"},
      {"a == " + std::string(256, 'v'), "1:261 [v-0x76] syntax error=7"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    char err[QEXPR_ERR_SIZE] = "x";
    EXPECT_EQ(qexpr_check(r.text.c_str(), err), r.err.empty() ? 0 : -1);
    EXPECT_EQ(std::string(err), r.err);
  }
}

TEST(QexprParse, CheckDumpListsEachRule) {
  char err[QEXPR_ERR_SIZE];
  EXPECT_EQ(take(qexpr_check_dump("~ a == 1; !b find 'x y'\n@ include 'my file'\nc >= \\x41", err)),
            "~  a == 1\n"
            "! b find \"x y\"\n"
            "@ include \"my file\"\n"
            " c >= A\n");
  EXPECT_EQ(qexpr_check_dump("a ^ 1", err), nullptr);
  EXPECT_STREQ(err, "1:3 [^-0x5e] syntax error=3");
  EXPECT_EQ(qexpr_check_file("/no/such/rules", err), -1);
  EXPECT_STREQ(err, "file open failed");
}

TEST(QexprEval, VerdictsByModeAndKind) {
  struct row {
    const char* rules;
    record rec;
    int drop;
  };
  const row rows[] = {
      {"level <= 4", record().num("level", QEXPR_T_U8, 3), 0},
      {"level <= 4", record().num("level", QEXPR_T_U8, 6), 1},
      {"tag == PAL", record().text("tag", "pal"), 0},
      {"!msg find debug", record().text("msg", "a debug line"), 1},
      {"!msg find debug", record().text("msg", "plain"), 0},
      {"a == 1; b == 2", record().num("a", QEXPR_T_U32, 1).num("b", QEXPR_T_U32, 3), 0},
      {"a == 1; b == 2", record().num("a", QEXPR_T_U32, 0).num("b", QEXPR_T_U32, 3), 1},
      {"@ rule_mode and; a == 1; b == 2",
       record().num("a", QEXPR_T_U32, 1).num("b", QEXPR_T_U32, 3), 1},
      {"@ rule_mode and; a == 1; b == 2",
       record().num("a", QEXPR_T_U32, 1).num("b", QEXPR_T_U32, 2), 0},
      {"", record(), 1},
      {"@ rule_mode and", record(), 0},
      {"~ a == 1", record().num("a", QEXPR_T_U32, 1), 1},
      {"small < 300", record().num("small", QEXPR_T_U8, 43), 0},  // 300 cut to 8 bits: 44
      {"small < 300", record().num("small", QEXPR_T_U8, 44), 1},
      {"name glob *.log|*.txt", record().text("name", "x.TXT"), 0},
      {"name glob *.log|*.txt", record().text("name", "x.doc"), 1},
      {"name match '^x[0-9]+\\\\.log$'", record().text("name", "X12.log"), 0},
      {"name !match ^x", record().text("name", "abc"), 0},
      {"w gfind err", record().text("w", "an error here"), 1},
      {"w gfind err", record().text("w", "an err here"), 0},
      {"w endswith LOG", record().text("w", "a.log"), 0},
      {"n findhex 4433", record().num("n", QEXPR_T_U32, 0x11223344), 0},
      {"n !findhex 3344", record().num("n", QEXPR_T_U32, 0x11223344), 0},
      {"n startswith 12", record().num("n", QEXPR_T_U64, 12345), 0},
      {"missing == 1; a == 1", record().num("a", QEXPR_T_U32, 1), 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rules);
    qexpr_ptr h(qexpr_new(nullptr));
    char err[QEXPR_ERR_SIZE];
    ASSERT_EQ(qexpr_set_rules(h.get(), r.rules, err), 0) << err;
    record rec = r.rec;
    EXPECT_EQ(qexpr_filter_drop(h.get(), get_field, &rec), r.drop);
  }
}

TEST(QexprEval, ContextNamesCaseAndDebug) {
  str_map* texts = str_map_new(STR_MAP_F_KEY_COPY | STR_MAP_F_VAL_COPY);
  ASSERT_NE(texts, nullptr);
  ASSERT_EQ(str_map_add(texts, "tag", "pal"), 0);
  qexpr_ctx ctx{nullptr, texts, nullptr, 1, 0};
  qexpr_ptr h(qexpr_new(&ctx));
  char err[QEXPR_ERR_SIZE];
  EXPECT_EQ(qexpr_set_rules(h.get(), "other == 1", err), -2);
  EXPECT_STREQ(err, "var [other] does not exist");
  ASSERT_EQ(qexpr_set_rules(h.get(), "tag == PAL", err), 0);
  log_capture cap;
  // Without a callback the value comes from the context; icase 0 compares exactly.
  EXPECT_EQ(qexpr_filter_drop(h.get(), nullptr, nullptr), 1);
  EXPECT_TRUE(cap.has("== tag[pal] [PAL] = 0\n")) << cap.all();
  ctx.icase = 1;
  EXPECT_EQ(qexpr_filter_drop(h.get(), nullptr, nullptr), 0);
  record rec;
  cap.clear();
  EXPECT_EQ(qexpr_filter_drop(h.get(), get_field, &rec), 1);
  EXPECT_TRUE(cap.has("var_proc get_arg1 [tag] failed\n"));
  (void)str_map_free(texts);
  EXPECT_EQ(expr_operate_str("ABC", "abc", 2, 1, 0), 1);
  EXPECT_EQ(expr_operate_str("ABC", "abc", 2, 0, 0), 0);
  EXPECT_EQ(expr_operate_str("b", "a", 7, 0, 0), 1);
}

TEST(QexprRules, ExpansionEscapesAndLimits) {
  ASSERT_EQ(setenv("QV_QX_VAL", "five", 1), 0);
  qexpr_ptr h(qexpr_new(nullptr));
  char err[QEXPR_ERR_SIZE];
  ASSERT_EQ(qexpr_set_rules(h.get(), "a == $QV_QX_VAL; b == '$QV_QX_VAL'; c == x\\ty", err), 0);
  EXPECT_EQ(take(qexpr_dump_main_rules(h.get())),
            "# rule_mode=or\n"
            "#main----------------------\n"
            " a == five\n"
            " b == $QV_QX_VAL\n"
            " c == \"x\\ty\"\n"
            "#end-----------------------\n");
  // A value that grows past 255 characters through expansion is refused; the rules stay.
  ASSERT_EQ(setenv("QV_QX_VAL", std::string(300, 'z').c_str(), 1), 0);
  EXPECT_EQ(qexpr_set_rules(h.get(), "a == $QV_QX_VAL", err), -3);
  EXPECT_STREQ(err, "1:0 [a] syntax error=7");
  EXPECT_EQ(qexpr_has_rules(h.get()), 1);
  (void)unsetenv("QV_QX_VAL");
  ASSERT_EQ(qexpr_add_rules(h.get(), 1, "x", "nope", "1", 0), -1);
  ASSERT_EQ(qexpr_add_rules(h.get(), 1, "x", ">=", "1", 0), 0);
  ASSERT_EQ(qexpr_apply_pending(h.get(), err), 0);
  EXPECT_EQ(take(qexpr_dump_main_rules(h.get())),
            "# rule_mode=or\n#main----------------------\n x >= 1\n#end-----------------------\n");
}

TEST(QexprRules, IncludesCommandsDumpsAndCopies) {
  qv_test::temp_dir dir;
  const std::string inc = dir.path() + "/inc.rules";
  const std::string nested = dir.path() + "/nested.rules";
  ASSERT_TRUE(qv_test::write_file(inc, "~ b == 2\n@ rule_mode and\n"));
  ASSERT_TRUE(qv_test::write_file(nested, "@ include " + inc + "\n"));
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  qexpr_ptr h(qexpr_new(nullptr));
  char err[QEXPR_ERR_SIZE];
  ASSERT_EQ(qexpr_set_rules(h.get(), ("a == 'x y'\n@ include " + inc).c_str(), err), 0) << err;
  const std::string full =
      "# rule_mode=and\n"
      "#main----------------------\n"
      " a == \"x y\"\n"
      "@ include " + inc + "\n"
      "#include-------------------\n"
      "~  b == 2\n"
      "@ rule_mode and\n"
      "#end-----------------------\n";
  EXPECT_EQ(take(qexpr_dump_rules_str(h.get())), full);
  const uint64_t crc = qexpr_rules_crc(h.get());

  struct bad {
    std::string text, err;
  };
  const bad bads[] = {
      {"@ include " + nested, "Only one level of include is supported"},
      {"@ include " + dir.path(),
       "include [" + dir.path() + "][" + dir.path() + "] error: not a regular file"},
      {"@ include " + dir.path() + "/fifo",
       "include [" + dir.path() + "/fifo][" + dir.path() + "/fifo] error: not a regular file"},
      {"@ include /no/such", "include [/no/such][/no/such] error: No such file or directory"},
      {"@ rule_mode xor", "rule_mode = xor error, [or and]"},
      {"@ reload now", "unsupprot cmd [reload] error"},
  };
  for (const bad& b : bads) {
    SCOPED_TRACE(b.text);
    EXPECT_EQ(qexpr_set_rules(h.get(), b.text.c_str(), err), -1);
    EXPECT_EQ(std::string(err), b.err);
    EXPECT_EQ(qexpr_rules_crc(h.get()), crc);  // the previous rules stay
  }

  // Copies, walks and the rule test.
  qexpr_ptr c(qexpr_new(nullptr));
  ASSERT_EQ(qexpr_copy(c.get(), h.get()), 0);
  EXPECT_EQ(take(qexpr_dump_rules_str(c.get())), full);
  std::string walked;
  (void)qexpr_foreach_rule(
      c.get(),
      [](int enabled, int is_cmd, const char* name, int opcode, const char* value, int kind,
         void* user, const qexpr_rule*) {
        *static_cast<std::string*>(user) += std::to_string(enabled) + std::to_string(is_cmd) +
                                            name + std::to_string(opcode) + value +
                                            std::to_string(kind) + ";";
        return 0;
      },
      &walked);
  EXPECT_EQ(walked, "10a2x y0;11include0" + inc + "0;");
  EXPECT_EQ(qexpr_has_rules(c.get()), 1);
  ASSERT_EQ(qexpr_set_rules(c.get(), "~ a == 1; @ rule_mode or", err), 0);
  EXPECT_EQ(qexpr_has_rules(c.get()), 0);
  EXPECT_NE(qexpr_rules_crc(c.get()), crc);

  // The file form: unreadable files change nothing.
  EXPECT_EQ(qexpr_set_rules_file(h.get(), "/no/such", err), 0);
  EXPECT_STREQ(err, "file open failed");
  EXPECT_EQ(qexpr_rules_crc(h.get()), crc);
  EXPECT_EQ(qexpr_set_rules_file(h.get(), inc.c_str(), err), 0);
  EXPECT_NE(qexpr_rules_crc(h.get()), crc);

  log_capture cap;
  EXPECT_EQ(qexpr_dump_main_rules(nullptr), nullptr);
  EXPECT_TRUE(cap.has("expr[h!=NULL]: chk_assert failed\n"));
}

}  // namespace
