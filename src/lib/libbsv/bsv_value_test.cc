// Tests of layout descriptors and field access: parsing and its errors, byte orders, string
// fields walked per record (also when a buffer is reused for another record), short and damaged
// records, the table of record types and the program identity tables.
#include "libbsv/bsv_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libbsv/bsv_app.h"
#include "libbsv/bsv_test_util.h"
#include "libbsv/bsv_type.h"

namespace {

using layout_ptr = bsv_layout_ptr;

std::vector<uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

void append_str(std::vector<uint8_t>& v, const char* s) {
  v.insert(v.end(), s, s + std::strlen(s) + 1);
}

TEST(BsvValue, DescriptorGivesFieldsOffsetsAndNames) {
  EXPECT_EQ(value_get_info(nullptr, "a-u8,b-u32,c|d-str"), 4);
  layout_ptr v(bsv_value_init("a-u8,b-u32,c|d-str", 0));
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(bsv_value_get_count(v.get()), 4);
  EXPECT_EQ(v->val[0].offset, 0);
  EXPECT_EQ(v->val[1].offset, 1);
  EXPECT_EQ(v->val[1].size, 4);
  EXPECT_EQ(v->val[2].type, VALUE_TYPE_STRING);
  EXPECT_EQ(v->val[2].offset, -1);
  EXPECT_EQ(v->str_idx, 2);
  EXPECT_EQ(v->fixed_size, 5);
  EXPECT_STREQ(bsv_value_get_name(v.get(), 3), "d");
  EXPECT_EQ(bsv_value_get_name(v.get(), 4), nullptr);
  EXPECT_EQ(bsv_value_find(v.get(), "c"), 2);
  EXPECT_EQ(bsv_value_find(v.get(), "e"), -1);
}

TEST(BsvValue, InvalidDescriptorsAreRefusedWithTheirLine) {
  struct bad_case {
    const char* desc;
    const char* line;
  };
  const bad_case cases[] = {
      {"a-u8,b", "buf=[b] info=[a-u8,b] error"},
      {"a-u9", "type=[u9] error"},
      {"a-u8,", "buf=[] info=[a-u8,] error"},
      {"-u8", "buf=[-u8] info=[-u8] error"},
      {"a||b-str", "buf=[a||b-str] info=[a||b-str] error"},
      {"abcdefghijabcdefghijabcdefghijabc-u8", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    testing::internal::CaptureStderr();
    EXPECT_EQ(value_get_info(nullptr, c.desc), -1);
    EXPECT_EQ(bsv_value_init(c.desc, 0), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

TEST(BsvValue, FixedFieldsReadInTheLayoutsByteOrder) {
  layout_ptr le(bsv_value_init("a-u8,b-u16,c-u32,d-u64,s-str", 0));
  layout_ptr be(bsv_value_init("a-u8,b-u16,c-u32,d-u64,s-str", 1));
  ASSERT_NE(le, nullptr);
  ASSERT_NE(be, nullptr);
  auto rec = bytes({0x7F, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 1, 2, 3, 4, 5, 6, 7, 8});
  append_str(rec, "hello");
  EXPECT_EQ(bsv_value_get_u8(le.get(), rec.data(), rec.size(), 0), 0x7F);
  EXPECT_EQ(bsv_value_get_u16(le.get(), rec.data(), rec.size(), 1), 0x0201);
  EXPECT_EQ(bsv_value_get_u16(be.get(), rec.data(), rec.size(), 1), 0x0102);
  EXPECT_EQ(bsv_value_get_u32(le.get(), rec.data(), rec.size(), 2), 0x04030201u);
  EXPECT_EQ(bsv_value_get_u32(be.get(), rec.data(), rec.size(), 2), 0x01020304u);
  EXPECT_EQ(bsv_value_get_u64(be.get(), rec.data(), rec.size(), 3), 0x0102030405060708ull);
  EXPECT_EQ(bsv_value_get(le.get(), rec.data(), rec.size(), 3), 0x0807060504030201ull);
  EXPECT_STREQ(bsv_value_get_str(le.get(), rec.data(), rec.size(), 4), "hello");
  bsv_value out{};
  ASSERT_EQ(bsv_value_get_by_name(be.get(), rec.data(), rec.size(), "c", &out), 0);
  EXPECT_EQ(out.type, VALUE_TYPE_U32);
  EXPECT_EQ(out.value, 0x01020304u);
  ASSERT_EQ(bsv_value_get_by_name(le.get(), rec.data(), rec.size(), "s", &out), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(out.value), "hello");
  EXPECT_EQ(bsv_value_get_by_name(le.get(), rec.data(), rec.size(), "zz", &out), -1);
  // A record too short for a field reads it as 0.
  EXPECT_EQ(bsv_value_get_u64(le.get(), rec.data(), 10, 3), 0u);
}

TEST(BsvValue, WrongIndexOrTypeLogsTheCheckAndGivesZero) {
  layout_ptr v(bsv_value_init("a-u8,s-str", 0));
  ASSERT_NE(v, nullptr);
  auto rec = bytes({5});
  append_str(rec, "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(bsv_value_get(v.get(), rec.data(), rec.size(), 2), 0u);
  EXPECT_EQ(bsv_value_get_u8(v.get(), rec.data(), rec.size(), 1), 0u);
  EXPECT_EQ(bsv_value_get_u32(v.get(), rec.data(), rec.size(), 7), 0u);
  EXPECT_EQ(bsv_value_get_str(v.get(), rec.data(), rec.size(), 0), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("expr[idx<ctx->count_idx]: chk_assert failed"), std::string::npos) << log;
  EXPECT_NE(log.find("expr[ctx->val[idx].type!=VALUE_TYPE_STRING]: chk_assert failed"),
            std::string::npos);
  EXPECT_NE(log.find("expr[idx < ctx->count_idx]: chk_assert failed"), std::string::npos);
  EXPECT_NE(log.find("expr[ctx->val[idx].type==VALUE_TYPE_STRING]: chk_assert failed"),
            std::string::npos);
}

// The string offsets belong to each record: a buffer reused for the next record must not give
// the previous record's positions.
TEST(BsvValue, StringOffsetsAreWalkedForEveryRecord) {
  layout_ptr v(bsv_value_init("n-u8,a|b|c-str", 0));
  ASSERT_NE(v, nullptr);
  std::vector<uint8_t> buf(64, 0xEE);
  auto put = [&](const char* a, const char* b, const char* c) {
    std::vector<uint8_t> r{1};
    append_str(r, a);
    append_str(r, b);
    append_str(r, c);
    std::memcpy(buf.data(), r.data(), r.size());
    return r.size();
  };
  size_t n = put("x", "yy", "zzz");
  EXPECT_STREQ(bsv_value_get_str(v.get(), buf.data(), n, 3), "zzz");
  EXPECT_STREQ(bsv_value_get_str(v.get(), buf.data(), n, 2), "yy");
  n = put("longer text", "b", "c");
  EXPECT_STREQ(bsv_value_get_str(v.get(), buf.data(), n, 3), "c");
  EXPECT_STREQ(bsv_value_get_str(v.get(), buf.data(), n, 2), "b");
  const char* strs[3];
  ASSERT_EQ(bsv_value_get_strs(v.get(), buf.data(), n, strs, 3), 3);
  EXPECT_STREQ(strs[0], "longer text");
  EXPECT_STREQ(strs[2], "c");
}

TEST(BsvValue, MissingOrUnterminatedStringsReadEmpty) {
  layout_ptr v(bsv_value_init("n-u8,a|b|c-str", 0));
  ASSERT_NE(v, nullptr);
  std::vector<uint8_t> r{1};
  append_str(r, "only");
  r.push_back('u');
  r.push_back('n');  // "un" without its NUL at the record's end
  EXPECT_STREQ(bsv_value_get_str(v.get(), r.data(), r.size(), 1), "only");
  EXPECT_STREQ(bsv_value_get_str(v.get(), r.data(), r.size(), 2), "");
  EXPECT_STREQ(bsv_value_get_str(v.get(), r.data(), r.size(), 3), "");
  EXPECT_STREQ(bsv_value_get_str(v.get(), r.data(), 1, 1), "");
}

TEST(BsvType, TableOfRecordTypes) {
  struct type_case {
    int type;
    int endian;
    int count;
  };
  const type_case cases[] = {{1, 0, 11}, {2, 1, 11}, {3, 0, 13}, {5, 0, 10}, {6, 1, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    layout_ptr v(bsv_type_open_value(c.type));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->endian, c.endian);
    EXPECT_EQ(v->count_idx, c.count);
  }
  layout_ptr log(bsv_type_open_value(1));
  EXPECT_EQ(log->fixed_size, 21);
  layout_ptr net(bsv_type_open_value(5));
  EXPECT_EQ(net->fixed_size, 34);
  EXPECT_EQ(bsv_type_get_os_endian(1), 0);
  EXPECT_EQ(bsv_type_get_os_endian(2), 1);
  EXPECT_EQ(bsv_type_get_os_endian(3), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(bsv_type_open_value(4), nullptr);
  EXPECT_EQ(bsv_type_get_os_endian(5), 0);
  const std::string log_text = testing::internal::GetCapturedStderr();
  EXPECT_NE(log_text.find("type=4 error: not found"), std::string::npos);
  EXPECT_NE(log_text.find("type=5 error: not found"), std::string::npos);
}

}  // namespace

namespace {

TEST(BsvApp, IdentityTables) {
  EXPECT_EQ(bsv_app_id("qvsd"), 1);
  EXPECT_EQ(bsv_app_id(""), 0);
  EXPECT_EQ(bsv_app_id(nullptr), 0);
  EXPECT_EQ(bsv_app_id("nosuch"), 0);
  EXPECT_STREQ(bsv_app_name("1"), "qvsd");
  EXPECT_STREQ(bsv_os_name("2"), "linux");
  EXPECT_STREQ(bsv_os_name("5"), "freebsd");
  EXPECT_STREQ(bsv_arch_name("2"), "x64");
  EXPECT_STREQ(bsv_arch_name("27"), "s390x");
  EXPECT_STREQ(bsv_arch_name("42"), "unkown(42)");
  EXPECT_STREQ(bsv_app_name("99"), "unkown(99)");
}

}  // namespace
