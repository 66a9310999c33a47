// The three registries: registration rules, get and set through callbacks and typed storage,
// calls and views, and the help, dump and settings-page texts.
#include "libpal/value/dvar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vec.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "support/log_capture.h"

namespace {

using Strs = std::vector<std::string>;

Strs take_items(str_vector* v) {
  Strs out;
  for (int64_t i = 0; v != nullptr && i < v->top; ++i) out.emplace_back(v->items[i]);
  str_vector_free(v);
  return out;
}

std::string take_text(char* s) {
  std::string out = s != nullptr ? s : "<null>";
  os_free(s);
  return out;
}

// A level-like enumeration with callbacks, as the logger registers "log.level".
std::string g_level = "info";
int level_set(const char* value, char* err) {
  for (const char* w : {"verb", "dbg", "info", "noti", "warn", "err", "crit"}) {
    if (strcmp(value, w) == 0) {
      g_level = value;
      return 0;
    }
  }
  str_sprintf_s(err, DVAR_ERR_SIZE, "invalid param [%s]\n", value);
  return -1;
}
int level_get(char* buf, size_t size) { return str_safecopy(buf, size, g_level.c_str()); }

struct Registry : testing::Test {
  dvar_mgr* m = dvar_mgr_new();
  int counter = 0;
  dvar_item level{.name = "log.level",
                  .type = DVAR_T_ENUM,
                  .range = "verb|dbg|info|noti|warn|err|crit",
                  .desc = "Set log output level",
                  .set = level_set,
                  .get = level_get};
  dvar_item count{.name = "net.count", .type = DVAR_T_STRING, .desc = "a counter"};
  void SetUp() override {
    ASSERT_NE(m, nullptr);
    g_level = "info";
    count.val.type = VT2_PINT;
    count.val.v.pi = &counter;
    ASSERT_EQ(dvar_mgr_add(m, &level), 0);
    ASSERT_EQ(dvar_mgr_add(m, &count), 0);
  }
  void TearDown() override { dvar_mgr_free(m); }
};

TEST_F(Registry, AddRules) {
  log_capture log;
  dvar_item again{.name = "log.level", .type = DVAR_T_STRING, .desc = "other", .set = level_set};
  EXPECT_EQ(dvar_mgr_add(m, &again), -1);
  EXPECT_TRUE(log_capture::has("error: var=log.level already exists\n"));
  char err[DVAR_ERR_SIZE] = "";
  EXPECT_EQ(dvar_mgr_set(m, "log.level", "warn", err), 0);  // the first one still answers
  EXPECT_EQ(g_level, "warn");

  dvar_item bare{.name = "bare", .type = DVAR_T_STRING, .desc = ""};
  EXPECT_EQ(dvar_mgr_add(m, &bare), -1);
  EXPECT_TRUE(log_capture::has("var=bare set error\n"));
  EXPECT_EQ(dvar_mgr_exist(m, "bare"), 0);
  EXPECT_EQ(dvar_mgr_exist(m, "net.count"), 1);
  EXPECT_EQ(dvar_mgr_exist(m, "NET.COUNT"), 0);  // names are case-sensitive
  EXPECT_EQ(take_items(dvar_mgr_get_names(m)), (Strs{"log.level", "net.count"}));
}

TEST_F(Registry, GetAndSet) {
  char err[DVAR_ERR_SIZE] = "";
  char buf[DVAR_VAL_SIZE];
  EXPECT_EQ(dvar_mgr_set(m, "net.count", "42", err), 0);
  EXPECT_EQ(counter, 42);
  EXPECT_EQ(dvar_mgr_get(&count, buf), 0);
  EXPECT_STREQ(buf, "42");

  EXPECT_EQ(dvar_mgr_set(m, "log.level", "xyz", err), -1);
  EXPECT_STREQ(err, "invalid param [xyz]\n");
  EXPECT_EQ(g_level, "info");

  EXPECT_EQ(dvar_mgr_set(m, "no.such", "1", err), -12);
  EXPECT_STREQ(err, "The set variable 'no.such' does not exist");

  log_capture log;
  dvar_item getless{.name = "x", .type = DVAR_T_STRING, .desc = "", .set = level_set};
  EXPECT_EQ(dvar_mgr_get(&getless, buf), -1);
  EXPECT_STREQ(buf, "error: not support");
  EXPECT_TRUE(log_capture::has("error: var.name x get=NULL error\n"));

  EXPECT_EQ(take_items(dvar_mgr_get_range(m, "log.level")),
            (Strs{"verb", "dbg", "info", "noti", "warn", "err", "crit"}));
  EXPECT_EQ(dvar_mgr_get_range(m, "missing"), nullptr);
}

TEST_F(Registry, HelpAndDump) {
  EXPECT_EQ(take_text(dvar_mgr_help(m)),
            "set log.level [verb|dbg|info|noti|warn|err|crit] -- Set log output level\n"
            "set net.count [] -- a counter\n");
  char err[DVAR_ERR_SIZE];
  ASSERT_EQ(dvar_mgr_set(m, "net.count", "7", err), 0);
  EXPECT_EQ(take_text(dvar_mgr_dump(m)), "log.level=info\nnet.count=7\n");
  g_level = "a b;c";
  EXPECT_EQ(take_text(dvar_mgr_dump(m)), "log.level='a b;c'\nnet.count=7\n");

  dvar_mgr* empty = dvar_mgr_new();
  EXPECT_EQ(dvar_mgr_help(empty), nullptr);
  EXPECT_EQ(dvar_mgr_dump(empty), nullptr);
  EXPECT_EQ(take_text(dvar_mgr_dump_json(empty)), "[]");
  dvar_mgr_free(empty);
}

TEST_F(Registry, DumpJson) {
  EXPECT_EQ(take_text(dvar_mgr_dump_json(m)),
            "[{\"desc\":\"log.level\",\"name\":\"log.level\",\"value\":\"info\",\"type\":\"enum\","
            "\"range\":\"verb/dbg/info/noti/warn/err/crit\"},"
            "{\"desc\":\"net.count\",\"name\":\"net.count\",\"value\":\"0\",\"type\":\"string\"} ]");
  // Values, names and ranges are escaped, so a value cannot break out of its string.
  g_level = "x\",\"name\":\"evil\\";
  dvar_item odd{.name = "odd\"name",
                .type = DVAR_T_ENUM,
                .range = "a\"|b",
                .desc = "",
                .set = level_set,
                .get = level_get};
  ASSERT_EQ(dvar_mgr_add(m, &odd), 0);
  std::string json = take_text(dvar_mgr_dump_json(m));
  EXPECT_NE(json.find("\"value\":\"x\\\",\\\"name\\\":\\\"evil\\\\\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"name\":\"odd\\\"name\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"range\":\"a\\\"/b\""), std::string::npos) << json;
}

int call_sum(void* session, int argc, char** argv) {
  int sum = 0;
  for (int i = 0; i < argc; ++i) sum += atoi(argv[i]);
  return session != nullptr ? sum : -1;
}
char* view_text(rvar_item* self) { return os_strdup(self->desc); }
char* view_none(rvar_item*) { return nullptr; }

TEST(Fvar, AddCallHelp) {
  fvar_mgr* m = fvar_mgr_new();
  ASSERT_NE(m, nullptr);
  fvar_item sum{"sum", "adds numbers", call_sum};
  fvar_item dup{"sum", "again", call_sum};
  fvar_item none{"none", "", nullptr};
  ASSERT_EQ(fvar_mgr_add(m, &sum), 0);
  log_capture log;
  EXPECT_EQ(fvar_mgr_add(m, &dup), -1);
  EXPECT_EQ(fvar_mgr_add(m, &none), -1);
  EXPECT_TRUE(log_capture::has("var=none init error\n"));
  char a[] = "2", b[] = "40";
  char* argv[] = {a, b};
  int session = 0;
  EXPECT_EQ(fvar_mgr_call(m, "sum", &session, 2, argv), 42);
  EXPECT_EQ(fvar_mgr_call(m, "nope", &session, 0, nullptr), -12);
  EXPECT_EQ(fvar_mgr_exist(m, "sum"), 1);
  EXPECT_EQ(take_text(fvar_mgr_help(m, "call")), "call sum -- adds numbers\n");
  EXPECT_EQ(take_items(fvar_mgr_get_names(m)), (Strs{"sum"}));
  fvar_mgr_free(m);
}

TEST(Rvar, AddShowHelp) {
  rvar_mgr* m = rvar_mgr_new();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(rvar_mgr_help(m), nullptr);
  rvar_item info{"info", "the info view", view_text};
  rvar_item empty{"empty", "nothing", view_none};
  ASSERT_EQ(rvar_mgr_add(m, &info), 0);
  ASSERT_EQ(rvar_mgr_add(m, &empty), 0);
  log_capture log;
  EXPECT_EQ(rvar_mgr_add(m, &info), -1);
  EXPECT_TRUE(log_capture::has("error: var=info already exists\n"));
  EXPECT_EQ(take_text(rvar_mgr_show(m, "info")), "the info view");
  EXPECT_EQ(rvar_mgr_show(m, "empty"), nullptr);
  EXPECT_EQ(rvar_mgr_show(m, "missing"), nullptr);
  EXPECT_EQ(take_text(rvar_mgr_help(m)), "show info -- the info view\nshow empty -- nothing\n");
  EXPECT_EQ(take_items(rvar_mgr_get_names(m)), (Strs{"info", "empty"}));
  rvar_mgr_free(m);
}

}  // namespace
