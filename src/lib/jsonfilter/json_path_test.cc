// The JSON-path filter: selections checked against an independent matcher in Python
// (tests/tools/json_path_oracle.py, walking the same documents with the json module), every
// syntax error with its mask and offset, the lexer's errors, hostile documents and queries, and
// the handle interface.
#include "jsonfilter/json_path.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_map.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

std::string take(char* s) {
  std::string out = s != nullptr ? s : "<NULL>";
  os_free(s);
  return out;
}

// JSON string literal of a text (for the oracle's case file).
std::string jstr(const std::string& s) {
  json_object* j = json_object_new_string_len(s.data(), static_cast<int>(s.size()));
  std::string out = json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN);
  json_object_put(j);
  return out;
}

const char* const kDevDoc =
    R"({"ver":"1.0","dev":[{"name":"a","size":"1G","sector_bytes":4096,"on":true},)"
    R"({"name":"b","n":3,"on":false,"sub":{"name":"c","k":[1,2,3]}}],)"
    R"("e":{},"z":null,"f":1.5,"big":5000000000,"neg":-3000000000,"A":"x41","\u00e9":"acute"})";
const char* const kArrDoc = R"([1,"x",[2,3],{"a":1},true,null,"B7"])";

struct sel_case {
  const char* doc;
  const char* path;
  int limit;
};

// Selections, unions, wildcards, indexes from either end, member names in both forms, every
// comparison, "~" in both directions, and/or/not, root and this tests, label queries.
const sel_case kSelections[] = {
    {kDevDoc, "$", 1},
    {kDevDoc, "$.ver", 1},
    {kDevDoc, "$.dev[0].name", 1},
    {kDevDoc, "$.dev[1].size", 1},
    {kDevDoc, "$.dev[-1].name", 1},
    {kDevDoc, "$.dev[-3].name", 1},
    {kDevDoc, "$.dev[2].name", 1},
    {kDevDoc, "$.dev[*].name", 1},
    {kDevDoc, "$.dev[*].name", 5},
    {kDevDoc, "$['dev'][0][\"name\"]", 1},
    {kDevDoc, "$.dev[0]", 1},
    {kDevDoc, "$.dev[0].sector_bytes", 1},
    {kDevDoc, "$.dev[0].on", 1},
    {kDevDoc, "$.dev[1,0].name", 5},
    {kDevDoc, "$.dev[1].sub.k[2,0]", 5},
    {kDevDoc, "$.dev[1].sub.*", 5},
    {kDevDoc, "$.*", 20},
    {kDevDoc, "$[*]", 3},
    {kDevDoc, "$['ver','e','z']", 5},
    {kDevDoc, "$.z", 1},
    {kDevDoc, "$.e", 1},
    {kDevDoc, "$.f", 1},
    {kDevDoc, "$.dev[@.name = 'b'].name", 5},
    {kDevDoc, "$.dev[@.name ~ /^A/i].name", 5},
    {kDevDoc, "$.dev[@.name ~ /^A/].name", 5},
    {kDevDoc, "$.dev[@.name != 'b'].name", 5},
    {kDevDoc, "$.dev[@.name < 'b'].name", 5},
    {kDevDoc, "$.dev[@.name >= 'b'].name", 5},
    {kDevDoc, "$.dev[@.sector_bytes > 100].name", 5},
    {kDevDoc, "$.dev[@.sector_bytes <= 4096].name", 5},
    {kDevDoc, "$.dev[@.n < 4].name", 5},
    {kDevDoc, "$.dev[@.n >= 4].name", 5},
    {kDevDoc, "$.dev[@.on = true].name", 5},
    {kDevDoc, "$.dev[@.on != true].name", 5},
    {kDevDoc, "$.dev[@.on > false].name", 5},
    {kDevDoc, "$.dev[@.on = 1].name", 5},
    {kDevDoc, "$.dev[$.big > $.neg].name", 5},
    {kDevDoc, "$.dev[$.neg < $.big && $.big > 4999999999].name", 5},
    {kDevDoc, "$.dev[$.f = $.f].name", 5},
    {kDevDoc, "$.dev[@.name = 'a' || @.n = 3].name", 5},
    {kDevDoc, "$.dev[@.name = 'b' && @.n = 3].name", 5},
    {kDevDoc, "$.dev[@.name = 'a' && @.n = 3].name", 5},
    {kDevDoc, "$.dev[!@.size].name", 5},
    {kDevDoc, "$.dev[!(@.name = 'a')].name", 5},
    {kDevDoc, "$.dev[@.sub].sub.name", 5},
    {kDevDoc, "$.dev[$.ver].name", 5},
    {kDevDoc, "$.dev[$.nothing].name", 5},
    {kDevDoc, "$.dev[@.sector_bytes ~ '^40'].name", 5},
    {kDevDoc, "$.dev[/^b$/ ~ @.name].name", 5},
    {kDevDoc, "$.dev[@.on ~ 'tr'].name", 5},
    {kDevDoc, "$.dev[@.name ~ '['].name", 5},
    {kDevDoc, "$.dev[@.name = 'a'].sub", 5},
    {kDevDoc, "$.dev[@.sub.k[-1] = 3].sub.k[0]", 5},
    {kDevDoc, "x = $.ver", 1},
    {kDevDoc, "$['\\x41']", 1},
    {kDevDoc, "$['\\u00e9']", 1},
    {kDevDoc, "$['\\101']", 1},
    {kArrDoc, "$[*]", 10},
    {kArrDoc, "$[2][-1]", 1},
    {kArrDoc, "$[@ = 'x']", 5},
    {kArrDoc, "$[@ > 0]", 5},
    {kArrDoc, "$[@ ~ /^b[0-9]$/i]", 5},
    {kArrDoc, "$[@.a]", 5},
    {kArrDoc, "$[0,2,5]", 5},
    {kArrDoc, "$.a", 5},
};

// The expected text of the oracle's values: strings as they are, nulls nothing, other values
// their JSON text; one per line.
std::string expected_text(json_object* values) {
  if (values == nullptr) return "<NULL>";
  std::string out;
  for (size_t i = 0; i < json_object_array_length(values); i++) {
    json_object* v = json_object_array_get_idx(values, i);
    if (v == nullptr) continue;
    if (json_object_get_type(v) == json_type_string) {
      out += json_object_get_string(v);
    } else {
      out += json_object_to_json_string_ext(v, JSON_C_TO_STRING_SPACED);
    }
    out += '\n';
  }
  if (out.empty()) return "<NULL>";
  out.pop_back();
  return out;
}

TEST(JsonPath, SelectionsAgreeWithAnIndependentMatcher) {
  qv_test::temp_dir dir;
  std::string cases = "[";
  for (const sel_case& c : kSelections) {
    if (cases.size() > 1) cases += ",";
    cases += "{\"doc\":" + jstr(c.doc) + ",\"path\":" + jstr(c.path) +
             ",\"limit\":" + std::to_string(c.limit) + "}";
  }
  cases += "]";
  ASSERT_TRUE(qv_test::write_file(dir.sub("cases.json"), cases));
  const char* src = std::getenv("QV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  int status = -1;
  const std::string out = qv_test::run_capture(
      {qv_test::python3(), std::string(src) + "/tests/tools/json_path_oracle.py",
       dir.sub("cases.json")},
      &status);
  ASSERT_EQ(status, 0) << out;
  json_object* answers = json_tokener_parse(out.c_str());
  ASSERT_NE(answers, nullptr) << out;
  ASSERT_EQ(json_object_array_length(answers), std::size(kSelections));
  for (size_t i = 0; i < std::size(kSelections); i++) {
    const sel_case& c = kSelections[i];
    SCOPED_TRACE(c.path);
    json_object* values = json_object_array_get_idx(answers, i);
    ASSERT_NE(values, nullptr) << "the oracle did not accept the query";
    json_object* doc = json_tokener_parse(c.doc);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(take(filter_json(doc, c.path, c.limit)), expected_text(values));
    json_object_put(doc);
  }
  json_object_put(answers);
}

// A few results spelled out, so that a fault shared by both matchers still shows.
TEST(JsonPath, KnownAnswers) {
  json_object* doc = json_tokener_parse(kDevDoc);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(take(filter_json(doc, "$.dev[*].name", 5)), "a\nb");
  EXPECT_EQ(take(filter_json(doc, "$.dev[@.name ~ /^A/i].name", 1)), "a");
  EXPECT_EQ(take(filter_json(doc, "$.dev[$.big > $.neg].name", 5)), "a\nb");
  EXPECT_EQ(take(filter_json(doc, "$.dev[1].sub.k", 1)), "[ 1, 2, 3 ]");
  EXPECT_EQ(take(filter_json(doc, "$.dev[0].on", 1)), "true");
  EXPECT_EQ(take(filter_json(doc, "$.z", 1)), "<NULL>");
  json_object_put(doc);
}

constexpr int32_t bit(int k) { return int32_t{1} << k; }
constexpr int32_t kOperand = bit(JP_BOOL) | bit(JP_NUMBER) | bit(JP_STRING) | bit(JP_REGEX) |
                             bit(JP_WILD) | bit(JP_LPAREN) | bit(JP_NOT) | bit(JP_ROOT) |
                             bit(JP_THIS);
constexpr int32_t kAfterList = bit(JP_AND) | bit(JP_OR) | bit(JP_UNION) | bit(JP_RBRACK);
constexpr int32_t kOps = bit(JP_EQ) | bit(JP_NE) | bit(JP_GT) | bit(JP_GE) | bit(JP_LT) |
                         bit(JP_LE) | bit(JP_MATCH);
constexpr int32_t kSegment = bit(JP_DOT) | bit(JP_LBRACK);

struct err_case {
  std::string path;
  int32_t code;
  uint32_t pos;
};

TEST(JsonPath, ErrorsCarryTheirMaskOrCodeAndOffset) {
  const std::string s127(127, 's');
  const err_case cases[] = {
      {".dev[0].args", 28672, 0},
      {"", bit(JP_LABEL) | bit(JP_ROOT) | bit(JP_THIS), 0},
      {"$.", bit(JP_LABEL) | bit(JP_WILD), 2},
      {"$..name", bit(JP_LABEL) | bit(JP_WILD), 2},
      {"$.dev[", kOperand, 6},
      {"$.dev[]", kOperand, 6},
      {"$.dev[0", kOps | kAfterList, 7},
      {"$.dev[@.a", kSegment | kOps | kAfterList, 9},
      {"$.dev[@.a == 1]", kOperand, 11},
      {"$.dev[@.a = 1 = 2]", kAfterList, 14},
      {"$.dev[(@.a = 1]", bit(JP_AND) | bit(JP_OR) | bit(JP_RPAREN), 14},
      {"$ $", bit(JP_END) | kSegment, 2},
      {"x $", bit(JP_EQ), 2},
      {"$.dev.0", bit(JP_LABEL) | bit(JP_WILD), 6},
      {"$.true", bit(JP_LABEL) | bit(JP_WILD), 2},
      {"$[" + std::string(70, '(') + "1" + std::string(70, ')') + "]", kOperand, 2 + 64},
      {"$" + std::string(70 * 3, '!'), bit(JP_END) | kSegment, 1},
      {"$[" + std::string(70, '!') + "1]", kOperand, 2 + 64},
      {"$.a#", JP_ERR_BAD_CHAR, 3},
      {"$.dev[0:1]", JP_ERR_BAD_CHAR, 7},
      {"$.a & @", JP_ERR_BAD_CHAR, 4},
      {"$.a | @", JP_ERR_BAD_CHAR, 4},
      {"$['" + s127 + "']", 0, 0},
      {"$['" + s127 + "s']", JP_ERR_TOO_LONG, 2},
      {"$." + s127, 0, 0},
      {"$." + s127 + "s", JP_ERR_TOO_LONG, 2},
      {"$[/" + s127 + "s/]", JP_ERR_TOO_LONG, 2},
      {"$['abc", JP_ERR_UNTERMINATED, 2},
      {"$['abc\\", JP_ERR_UNTERMINATED, 2},
      {"$[/abc]", JP_ERR_UNTERMINATED, 2},
      {"$['\\x4']", JP_ERR_BAD_ESCAPE, 2},
      {"$['\\u12g4']", JP_ERR_BAD_ESCAPE, 2},
      {"$['\\400']", JP_ERR_BAD_ESCAPE, 2},
      {"$['\\0']", JP_ERR_BAD_ESCAPE, 2},
      {"$['\\q']", 0, 0},
      {"$[-]", JP_ERR_BAD_ESCAPE, 2},
      {"$[- 1]", JP_ERR_BAD_ESCAPE, 2},
      {"$$#", bit(JP_END) | kSegment, 1},
  };
  for (const err_case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    uint32_t pos = 12345;
    EXPECT_EQ(json_path_check(c.path.c_str(), &pos), c.code);
    if (c.code != 0) {
      EXPECT_EQ(pos, c.pos);
    }
  }
}

// Hostile documents and queries end in an error, not in a crash or a deep recursion.
TEST(JsonPath, HostileInputEndsInErrors) {
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + "1" +
           std::string(static_cast<size_t>(depth), ']');
  };
  char* v = json_get_val(nested(JP_MAX_DEPTH - 1).c_str(), "$[0][0]");
  // JP_MAX_DEPTH - 1 arrays parse; two steps down leave JP_MAX_DEPTH - 3 of them around the 1.
  const std::string got = take(v);
  EXPECT_EQ(std::count(got.begin(), got.end(), '['), JP_MAX_DEPTH - 3) << got;
  json_filter* deepest = json_filter_open_string(nested(JP_MAX_DEPTH).c_str());
  EXPECT_NE(deepest, nullptr);
  json_filter_close(deepest);
  EXPECT_EQ(json_filter_open_string(nested(JP_MAX_DEPTH + 1).c_str()), nullptr);
  {
    log_capture cap;
    EXPECT_EQ(json_filter_open_string(nested(100000).c_str()), nullptr);
    EXPECT_TRUE(cap.has("parse_json Failed error: nesting too deep")) << cap.all();
  }
  {
    log_capture cap;
    EXPECT_EQ(json_get_val("{\"a\": [1, 2", "$.a"), nullptr);
    EXPECT_TRUE(cap.has("Failed to parse json data: unexpected end of data")) << cap.all();
  }
  EXPECT_EQ(json_filter_open_string(""), nullptr);

  json_filter* f = json_filter_open_string(kDevDoc);
  ASSERT_NE(f, nullptr);
  const std::string deep_query = "$" + std::string(100000, '[') + "@";
  {
    log_capture cap;
    EXPECT_EQ(json_filter_get(f, deep_query.c_str()), nullptr);
    EXPECT_TRUE(cap.has("jp_parse error_code=")) << cap.all();
  }
  EXPECT_EQ(json_filter_get(f, ("$." + std::string(1 << 20, 'a')).c_str()), nullptr);
  EXPECT_EQ(json_filter_get(f, ("$['" + std::string(1 << 20, 'a')).c_str()), nullptr);
  EXPECT_EQ(json_filter_get(f, "$.dev[@.name ~ /[/].name"), nullptr);
  EXPECT_EQ(json_filter_get(f, "$.dev[@.name ~ '\\\\'].name"), nullptr);
  // A long chain of member steps walks no deeper than the document.
  std::string chain = "$";
  for (int i = 0; i < 20000; i++) chain += ".dev";
  EXPECT_EQ(json_filter_get(f, chain.c_str()), nullptr);
  // The handle stays usable after every failure.
  EXPECT_STREQ(json_filter_get(f, "$.dev[1].name"), "b");
  json_filter_close(f);
}

TEST(JsonPath, HandleInterface) {
  qv_test::temp_dir dir;
  ASSERT_TRUE(qv_test::write_file(dir.sub("d.json"), kDevDoc));
  json_filter* f = json_filter_open_file(dir.sub("d.json").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(json_filter_get(f, "$.dev[0].name"), "a");
  EXPECT_EQ(json_filter_get(f, "$.dev[1].size"), nullptr);
  EXPECT_STREQ(json_filter_get(f, "$['dev'][0].size"), "1G");
  EXPECT_STREQ(json_filter_get(f, "$.dev[0].sector_bytes"), "4096");
  EXPECT_STREQ(json_filter_get(f, "$.dev[1].sub"), "{ \"name\": \"c\", \"k\": [ 1, 2, 3 ] }");

  str_map* m = json_filter_get_map(f, "$.dev[1]");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->top, 4);
  EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "name")), "\"b\"");
  EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "n")), "3");
  EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "sub")),
               "{ \"name\": \"c\", \"k\": [ 1, 2, 3 ] }");
  str_map_free(m);
  m = json_filter_get_map(f, "$[@.name]");  // the first object among the matches
  ASSERT_EQ(m, nullptr);
  m = json_filter_get_map(f, "$.*");  // the first non-null match is a text
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(json_filter_get_map(f, "$.dev[0].name"), nullptr);
  EXPECT_EQ(json_filter_get_map(f, "$.missing"), nullptr);
  m = json_filter_get_map(f, "$.e");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->top, 0);
  str_map_free(m);
  json_filter_close(f);

  EXPECT_EQ(take(json_get_val("[10, 20]", "$[-1]")), "20");
  EXPECT_EQ(take(json_get_val("7", "$")), "7");
  EXPECT_EQ(json_filter_open_file(dir.sub("none.json").c_str()), nullptr);
  json_filter_close(nullptr);
}

}  // namespace
