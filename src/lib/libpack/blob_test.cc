// Building packed messages: exact bytes both ways (built from calls, parsed back from the bytes),
// reserved and in-place fields, nesting, growth, the 24-bit length limit, and the typed parse of
// the attribute layer.
#include "libpack/blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpack/internal/pack_test_hex.h"
#include "libpal/env/malloc.h"
#include "support/log_capture.h"

using qv::pack::test::hex;
using qv::pack::test::message_bytes;
using qv::pack::test::scoped_buf;

namespace {

struct field {
  const char* name;
  int type;
  std::string payload;  // hex of the field payload
};

struct wire_case {
  const char* what;
  std::function<void(blob_buf*)> build;
  std::string bytes;  // the whole message, hex
  std::vector<field> fields;
};

const wire_case kWire[] = {
    {"empty table root", [](blob_buf*) {}, "02 00 00 04", {}},
    {"int32 errno -2",
     [](blob_buf* b) { ASSERT_EQ(blobmsg_add_u32(b, "errno", static_cast<uint32_t>(-2)), 0); },
     "02 00 00 14 | 86 00 00 10 | 00 05 'errno' 00 | ff ff ff fe",
     {{"errno", BLOBMSG_TYPE_INT32, "ff ff ff fe"}}},
    {"one-letter string with two bytes of padding",
     [](blob_buf* b) { ASSERT_EQ(blobmsg_add_string(b, "s", "a"), 0); },
     "02 00 00 10 | 84 00 00 0a | 00 01 's' 00 | 'a' 00 00 00",
     {{"s", BLOBMSG_TYPE_STRING, "61 00"}}},
    {"int64 with a three-letter name",
     [](blob_buf* b) { ASSERT_EQ(blobmsg_add_u64(b, "len", 0x0000010000000005ull), 0); },
     "02 00 00 18 | 85 00 00 14 | 00 03 'len' 00 00 00 | 00 00 01 00 00 00 00 05",
     {{"len", BLOBMSG_TYPE_INT64, "00 00 01 00 00 00 00 05"}}},
    {"int16 and int8",
     [](blob_buf* b) {
       ASSERT_EQ(blobmsg_add_u16(b, "m", 0x0102), 0);
       ASSERT_EQ(blobmsg_add_u8(b, "f", 0x7f), 0);
     },
     "02 00 00 1c | 87 00 00 0a 00 01 'm' 00 01 02 00 00 | 88 00 00 09 00 01 'f' 00 7f 00 00 00",
     {{"m", BLOBMSG_TYPE_INT16, "01 02"}, {"f", BLOBMSG_TYPE_INT8, "7f"}}},
    {"binary of three bytes",
     [](blob_buf* b) {
       const uint8_t d[] = {0xaa, 0xbb, 0xcc};
       ASSERT_EQ(blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "d", d, 3), 0);
     },
     "02 00 00 10 | 83 00 00 0b 00 01 'd' 00 aa bb cc 00",
     {{"d", BLOBMSG_TYPE_BINARY, "aa bb cc"}}},
    {"formatted text",
     [](blob_buf* b) {
       ASSERT_NE(blobmsg_format(b, "errno_str", "%s.", "Invalid parameter"), nullptr);
     },
     "02 00 00 28 | 84 00 00 23 | 00 09 'errno_str' 00 | 'Invalid parameter.' 00 | 00",
     {{"errno_str", BLOBMSG_TYPE_STRING, "'Invalid parameter.' 00"}}},
    {"nested table",
     [](blob_buf* b) {
       const long c = blobmsg_nest_begin(b, "t", 0);
       ASSERT_NE(c, 0);
       ASSERT_EQ(blobmsg_add_u8(b, "x", 7), 0);
       blob_nest_close(b, c);
     },
     "02 00 00 18 | 82 00 00 14 00 01 't' 00 | 88 00 00 09 00 01 'x' 00 07 00 00 00",
     {{"t", BLOBMSG_TYPE_TABLE, "88 00 00 09 00 01 'x' 00 07 00 00 00"}}},
    {"array of unnamed int16",
     [](blob_buf* b) {
       const long c = blobmsg_nest_begin(b, "a", 1);
       ASSERT_EQ(blobmsg_add_u16(b, nullptr, 0x0102), 0);
       ASSERT_EQ(blobmsg_add_u16(b, nullptr, 0x0304), 0);
       blob_nest_close(b, c);
     },
     "02 00 00 24 | 81 00 00 20 00 01 'a' 00 | 87 00 00 0a 00 00 00 00 01 02 00 00 |"
     "87 00 00 0a 00 00 00 00 03 04 00 00",
     {{"a", BLOBMSG_TYPE_ARRAY,
       "87 00 00 0a 00 00 00 00 01 02 00 00 87 00 00 0a 00 00 00 00 03 04 00 00"}}},
    {"field after a table that holds an empty array",
     [](blob_buf* b) {
       const long t = blobmsg_nest_begin(b, "t", 0);
       blob_nest_close(b, blobmsg_nest_begin(b, "u", 1));
       blob_nest_close(b, t);
       ASSERT_EQ(blobmsg_add_u32(b, "n", 1), 0);
     },
     "02 00 00 20 | 82 00 00 10 00 01 't' 00 | 81 00 00 08 00 01 'u' 00 |"
     "86 00 00 0c 00 01 'n' 00 00 00 00 01",
     {{"t", BLOBMSG_TYPE_TABLE, "81 00 00 08 00 01 'u' 00"},
      {"n", BLOBMSG_TYPE_INT32, "00 00 00 01"}}},
    {"reserved binary shrunk over stale bytes",
     [](blob_buf* b) {
       void* p = nullptr;
       blob_attr* f = blobmsg_alloc_binary_buffer(b, "data", 100, &p);
       ASSERT_NE(f, nullptr);
       std::memset(p, 0xee, 100);  // what an earlier message left in the buffer
       std::memcpy(p, "hello", 5);
       ASSERT_EQ(blobmsg_add_binary_buffer(b, f, 5), 0);
     },
     "02 00 00 18 | 83 00 00 11 | 00 04 'data' 00 00 | 'hello' 00 00 00",
     {{"data", BLOBMSG_TYPE_BINARY, "'hello'"}}},
};

TEST(BlobWire, BuildsExactBytesAndParsesThemBack) {
  for (const wire_case& c : kWire) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> want = hex(c.bytes);
    scoped_buf b;
    ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
    c.build(b.get());
    EXPECT_EQ(message_bytes(b.b), want);

    // The other way: the bytes alone, in a block of exactly their size.
    std::vector<blobmsg_policy> pol;
    for (const field& f : c.fields) pol.push_back({f.name, static_cast<uint32_t>(f.type)});
    std::vector<blob_attr*> tb(pol.size() + 1);
    const auto* root = reinterpret_cast<const blob_attr*>(want.data());
    ASSERT_EQ(blob_pad_len(root), want.size());
    ASSERT_EQ(blobmsg_parse_all(pol.data(), static_cast<int>(pol.size()), tb.data(),
                                blob_data(root), blob_len(root)),
              0);
    for (size_t i = 0; i < pol.size(); ++i) {
      SCOPED_TRACE(c.fields[i].name);
      const std::vector<uint8_t> payload = hex(c.fields[i].payload);
      ASSERT_EQ(blobmsg_data_len(tb[i]), payload.size());
      EXPECT_EQ(std::memcmp(blobmsg_data(tb[i]), payload.data(), payload.size()), 0);
      EXPECT_STREQ(blobmsg_name(tb[i]), c.fields[i].name);
    }
  }
}

TEST(BlobWire, TypedGettersReadBigEndian) {
  scoped_buf b;
  ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
  ASSERT_EQ(blobmsg_add_u8(b.get(), "a", 0xfe), 0);
  ASSERT_EQ(blobmsg_add_u16(b.get(), "b", 0xfedc), 0);
  ASSERT_EQ(blobmsg_add_u32(b.get(), "c", 0xfedcba98u), 0);
  ASSERT_EQ(blobmsg_add_u64(b.get(), "d", 0xfedcba9876543210ull), 0);
  ASSERT_EQ(blobmsg_add_string(b.get(), "e", "text"), 0);
  const blobmsg_policy pol[] = {{"a", BLOBMSG_TYPE_INT8},
                                {"b", BLOBMSG_TYPE_INT16},
                                {"c", BLOBMSG_TYPE_INT32},
                                {"d", BLOBMSG_TYPE_INT64},
                                {"e", BLOBMSG_TYPE_STRING}};
  blob_attr* tb[5];
  ASSERT_EQ(blobmsg_parse_all(pol, 5, tb, blob_data(b->head), blob_len(b->head)), 0);
  EXPECT_EQ(blobmsg_get_u8(tb[0]), 0xfe);
  EXPECT_EQ(blobmsg_get_u16(tb[1]), 0xfedc);
  EXPECT_EQ(blobmsg_get_u32(tb[2]), 0xfedcba98u);
  EXPECT_EQ(blobmsg_get_u64(tb[3]), 0xfedcba9876543210ull);
  EXPECT_STREQ(blobmsg_get_string(tb[4]), "text");
  // A getter never reads past its field: wider reads of narrower fields give 0, a field that
  // does not end in a zero byte gives no text.
  EXPECT_EQ(blobmsg_get_u64(tb[2]), 0u);
  EXPECT_EQ(blobmsg_get_u32(tb[0]), 0u);
  EXPECT_STREQ(blobmsg_get_string(tb[2]), "");
}

TEST(BlobBuild, InitOnEmptyBufferGrowsTo256AndReusesIt) {
  scoped_buf b;
  ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
  EXPECT_EQ(b->buflen, 256);
  EXPECT_EQ(message_bytes(b.b), hex("02 00 00 04"));
  // Growth: by the missing length rounded up to the next 256, new bytes zero, head kept.
  ASSERT_NE(blobmsg_reserve(b.get(), "x", 300), nullptr);
  EXPECT_EQ(b->buflen, 512);  // 56 bytes missing
  EXPECT_EQ(b->head, b->buf);
  // A new message starts over in the same buffer.
  void* const before = b->buf;
  ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_ARRAY), 0);
  EXPECT_EQ(b->buf, before);
  EXPECT_EQ(message_bytes(b.b), hex("01 00 00 04"));
  blob_buf_free(b.get());
  EXPECT_EQ(b->buflen, 0);
  EXPECT_EQ(b->buf, nullptr);
}

TEST(BlobBuild, ReservedBinaryShrinksHeadByPaddedDifference) {
  scoped_buf b;
  ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
  void* p = nullptr;
  blob_attr* f = blobmsg_alloc_binary_buffer(b.get(), "data", 65536, &p);
  ASSERT_NE(f, nullptr);
  const uint32_t head_before = blob_raw_len(b->head);
  std::memcpy(p, "0123456789", 10);
  ASSERT_EQ(blobmsg_add_binary_buffer(b.get(), f, 10), 0);
  EXPECT_EQ(blob_raw_len(f), 4 + blobmsg_hdrlen(4) + 10);
  EXPECT_EQ(head_before - blob_raw_len(b->head), 65524u);
  // Growing back or shrinking a field that is not the head's last is refused.
  log_capture cap;
  EXPECT_EQ(blobmsg_add_binary_buffer(b.get(), f, 11), -1);
  ASSERT_EQ(blobmsg_add_u8(b.get(), "z", 1), 0);
  EXPECT_EQ(blobmsg_add_binary_buffer(b.get(), f, 1), -1);
  EXPECT_EQ(blob_raw_len(f), 4 + blobmsg_hdrlen(4) + 10);
  EXPECT_EQ(log_capture::count("chk_assert failed"), 2u);
}

TEST(BlobBuild, TextReserveGrowCommit) {
  scoped_buf b;
  ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
  ASSERT_EQ(blobmsg_add_u8(b.get(), "a", 1), 0);
  const std::vector<uint8_t> before = message_bytes(b.b);
  char* t = blobmsg_text_reserve(b.get(), "list", 8);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(message_bytes(b.b), before);  // not part of the message yet
  t = blobmsg_text_grow(b.get(), 1000);   // moves the buffer
  ASSERT_NE(t, nullptr);
  const std::string text(999, 'x');
  std::memcpy(t, text.c_str(), text.size() + 1);
  blob_attr* f = blobmsg_text_commit(b.get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(blob_raw_len(f), 4 + blobmsg_hdrlen(4) + 1000);
  EXPECT_EQ(blob_raw_len(b->head), before.size() + 4 + 8 + 1000);
  EXPECT_EQ(blobmsg_get_string(f), text);
}

TEST(BlobBuild, UnnamedAttributesAndRawAppend) {
  scoped_buf b;
  ASSERT_EQ(blob_buf_init(b.get(), BLOB_ATTR_NESTED), 0);
  const long c = blob_nest_begin(b.get(), BLOB_ATTR_NESTED);
  ASSERT_NE(c, 0);
  ASSERT_NE(blob_append(b.get(), BLOB_ATTR_STRING, "ab", 3), nullptr);
  blob_nest_close(b.get(), c);
  const std::vector<uint8_t> raw = hex("06 00 00 08 00 00 00 2a");
  ASSERT_NE(blob_append_raw(b.get(), raw.data(), raw.size()), nullptr);
  EXPECT_EQ(message_bytes(b.b), hex("01 00 00 18 | 01 00 00 0c | 03 00 00 07 'ab' 00 00 |"
                                    "06 00 00 08 00 00 00 2a"));
  EXPECT_EQ(blob_append_raw(b.get(), raw.data(), 3), nullptr);
  EXPECT_EQ(blob_append_raw(b.get(), nullptr, 8), nullptr);
}

// An attribute's length, and so the whole message's, is 24 bits. An append that would pass it
// is refused and the message stays as it was; nothing is ever written with its length cut.
TEST(BlobBuild, RefusesWhatPassesTheLengthField) {
  scoped_buf b;
  ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
  constexpr size_t kFits = BLOB_ATTR_MAX_LEN - 3 - 4 - 4 - 4;  // root, header, name header
  EXPECT_EQ(blobmsg_alloc_binary_buffer(b.get(), "d", kFits + 1, nullptr), nullptr);
  EXPECT_EQ(blobmsg_reserve(b.get(), "d", size_t{1} << 32), nullptr);
  EXPECT_EQ(blobmsg_add_field(b.get(), BLOBMSG_TYPE_BINARY, "d", nullptr, 0x1000000), -1);
  EXPECT_EQ(blobmsg_text_reserve(b.get(), "d", kFits + 1), nullptr);
  EXPECT_EQ(message_bytes(b.b), hex("02 00 00 04"));

  void* p = nullptr;
  blob_attr* f = blobmsg_alloc_binary_buffer(b.get(), "d", kFits, &p);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(blob_raw_len(b->head), 0xfffffcu);
  EXPECT_EQ(blob_raw_len(f), 0xfffff8u);
  EXPECT_EQ(blobmsg_add_u8(b.get(), "z", 1), -1);
  EXPECT_EQ(blob_nest_begin(b.get(), BLOB_ATTR_NESTED), 0);
  EXPECT_EQ(blobmsg_format(b.get(), "s", "%d", 1), nullptr);
  EXPECT_EQ(blob_raw_len(b->head), 0xfffffcu);

  // Inside a nested table the limit counts from the root, so closing it can never overflow.
  ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
  const long c = blobmsg_nest_begin(b.get(), "t", 0);  // 8 bytes
  EXPECT_EQ(blobmsg_reserve(b.get(), "d", kFits - 8 + 1), nullptr);
  ASSERT_NE(blobmsg_reserve(b.get(), "d", kFits - 8), nullptr);
  blob_nest_close(b.get(), c);
  EXPECT_EQ(blob_raw_len(b->head), 0xfffffcu);
  blob_attr* tb[1];
  const blobmsg_policy pol[] = {{"t", BLOBMSG_TYPE_TABLE}};
  ASSERT_EQ(blobmsg_parse_all(pol, 1, tb, blob_data(b->head), blob_len(b->head)), 0);
  EXPECT_EQ(blobmsg_data_len(tb[0]), 0xfffffcu - 4 - 4 - 4);
}

TEST(BlobBuild, FailedGrowthLeavesTheMessage) {
  scoped_buf b;
  ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
  ASSERT_EQ(blobmsg_add_u32(b.get(), "errno", 0), 0);
  const std::vector<uint8_t> before = message_bytes(b.b);
  b->grow = [](blob_buf*, int) { return 0; };
  EXPECT_EQ(blobmsg_add_field(b.get(), BLOBMSG_TYPE_BINARY, "d", nullptr, 4096), -1);
  EXPECT_EQ(blobmsg_format(b.get(), "s", "%0999d", 1), nullptr);
  EXPECT_EQ(message_bytes(b.b), before);
}

// ---- Attribute layer reads ------------------------------------------------------------------

int starts_with_one(const blob_attr_info*, const blob_attr* attr) {
  return blob_len(attr) > 0 && static_cast<const uint8_t*>(blob_data(attr))[0] == 1 ? 1 : 0;
}

TEST(BlobParseTyped, PolicyRulesAndLastOneWins) {
  scoped_buf b;
  ASSERT_EQ(blob_buf_init(b.get(), BLOB_ATTR_NESTED), 0);
  const uint8_t one[4] = {0, 0, 0, 1}, two[4] = {0, 0, 0, 2}, bad_i8[2] = {1, 2};
  ASSERT_NE(blob_append(b.get(), BLOB_ATTR_INT32, one, 4), nullptr);
  ASSERT_NE(blob_append(b.get(), BLOB_ATTR_INT32, two, 4), nullptr);      // replaces the first
  ASSERT_NE(blob_append(b.get(), BLOB_ATTR_STRING, "ab", 2), nullptr);    // no zero byte
  ASSERT_NE(blob_append(b.get(), BLOB_ATTR_INT8, bad_i8, 2), nullptr);    // wrong size
  ASSERT_NE(blob_append(b.get(), BLOB_ATTR_BINARY, "abcd", 4), nullptr);  // above maxlen
  ASSERT_NE(blob_append(b.get(), 1, one, 4), nullptr);                    // validator says no
  ASSERT_NE(blob_append(b.get(), 0, one + 3, 1), nullptr);                // validator says yes
  ASSERT_NE(blob_append(b.get(), 9, one, 4), nullptr);                    // beyond the table

  blob_attr_info info[8] = {};
  info[0] = {.type = 99, .validate = starts_with_one};  // no type rule, the child is validated
  info[1] = {.type = BLOB_ATTR_UNSPEC, .validate = starts_with_one};
  info[2] = {.type = BLOB_ATTR_BINARY, .minlen = 1, .maxlen = 3};
  info[3] = {.type = BLOB_ATTR_STRING};
  info[4] = {.type = BLOB_ATTR_INT8};
  info[6] = {.type = BLOB_ATTR_INT32};
  blob_attr* tb[8];
  EXPECT_EQ(blob_parse_typed(b->head, tb, info, 8), 2);
  ASSERT_NE(tb[6], nullptr);
  EXPECT_EQ(static_cast<const uint8_t*>(blob_data(tb[6]))[3], 2);
  ASSERT_NE(tb[0], nullptr);
  for (int t : {1, 2, 3, 4, 5, 7}) EXPECT_EQ(tb[t], nullptr) << t;

  EXPECT_EQ(blob_parse_typed(b->head, tb, nullptr, 8), 6);  // without a policy: every type < 8
  EXPECT_EQ(blob_parse_typed(nullptr, tb, info, 8), 0);
  EXPECT_EQ(tb[6], nullptr);
}

TEST(BlobAttr, SameAndDup) {
  const std::vector<uint8_t> m = hex("03 00 00 07 'abc' 00 | 03 00 00 07 'abd' 00");
  const auto* a = reinterpret_cast<const blob_attr*>(m.data());
  const blob_attr* b = blob_next(a);
  EXPECT_EQ(blob_attr_same(nullptr, nullptr), 1);
  EXPECT_EQ(blob_attr_same(a, nullptr), 0);
  EXPECT_EQ(blob_attr_same(a, b), 0);
  blob_attr* d = blob_attr_dup(a);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(blob_attr_same(a, d), 1);
  os_free(d);
}

}  // namespace
