// Parsing named fields from outside bytes. Every message is parsed before its sender has logged
// in, so each case hands the parser a block of exactly the bytes given (the sanitizer build
// catches any read past it) and checks what was accepted and what the accessors then report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpack/blob.h"
#include "libpack/blobmsg.h"
#include "libpack/internal/pack_test_hex.h"

using qv::pack::test::hex;
using qv::pack::test::scoped_buf;

namespace {

const blobmsg_policy kPolicy[] = {{"errno", BLOBMSG_TYPE_INT32},
                                  {"fd", BLOBMSG_TYPE_INT64},
                                  {"s", BLOBMSG_TYPE_STRING},
                                  {"x", BLOBMSG_TYPE_UNSPEC}};
constexpr int kCount = 4;

// A field an accessor may be asked about must lie inside the bytes it came from, and its data
// length must match what the accessor returns.
void expect_inside(const blob_attr* f, const std::vector<uint8_t>& data) {
  const auto* lo = data.data();
  const auto* hi = data.data() + data.size();
  const auto* p = static_cast<const uint8_t*>(blobmsg_data(f));
  EXPECT_GE(reinterpret_cast<const uint8_t*>(f), lo);
  EXPECT_LE(p + blobmsg_data_len(f), hi);
  EXPECT_LE(blobmsg_data_len(f), blob_len(f));
  EXPECT_LE(reinterpret_cast<const uint8_t*>(blobmsg_name(f)) + blobmsg_namelen(f), hi);
}

struct parse_case {
  const char* what;
  std::string data;  // root payload, hex; parsed from a block of exactly these bytes
  int rc;
  std::string filled;  // one letter per policy entry: 'y' filled, '.' empty
  int count = kCount;  // policy entries used (the last one takes any type)
};

const parse_case kParse[] = {
    {"well-formed int32 and string",
     "86 00 00 10 00 05 'errno' 00 ff ff ff fe | 84 00 00 0a 00 01 's' 00 'a' 00 00 00", 0, "y.y."},
    {"length 0 ends the walk", "86 00 00 00", 0, "...."},
    {"length 1 to 3: no name length", "86 00 00 01", -1, "...."},
    {"header only, wanted type: no name length", "86 00 00 04", -1, "...."},
    {"header only, type nobody wants", "87 00 00 04", 0, "...", 3},
    {"one payload byte: no name length", "86 00 00 05 00 00 00 00", -1, "...."},
    {"name longer than the payload", "86 00 00 08 00 05 'er'", -1, "...."},
    {"name zero byte just past the attribute", "86 00 00 0b 00 05 'errno' 00", -1, "...."},
    {"binary whose name header ends past it (data length would be -1)", "83 00 00 07 00 01 'x' 00",
     -1, "...."},
    {"name header fills the payload: int32 has no bytes", "86 00 00 0c 00 05 'errno' 00", -1,
     "...."},
    {"named flag missing where names are required", "06 00 00 10 00 05 'errno' 00 ff ff ff fe", -1,
     "...."},
    {"name without its zero byte", "86 00 00 10 00 05 'errno' 'X' ff ff ff fe", -1, "...."},
    {"int32 with a 3-byte payload", "86 00 00 0f 00 05 'errno' 00 ff ff ff 00", -1, "...."},
    {"string without its zero byte", "84 00 00 0c 00 01 's' 00 'abcd'", -1, "...."},
    {"type above 8 under an any-type entry", "89 00 00 0c 00 01 'x' 00 00 00 00 01", -1, "...."},
    {"same name length, other name", "86 00 00 10 00 05 'errnX' 00 00 00 00 01", 0, "...."},
    {"field reaching past the data ends the walk",
     "85 00 00 14 00 02 'fd' 00 00 00 00 | 00 00 00 00 00 00 00 2a | 86 00 00 40 00 05 'errno' 00 "
     "00 00 00 01",
     0, ".y.."},
    {"first of two equal names wins",
     "85 00 00 14 00 02 'fd' 00 00 00 00 | 00 00 00 00 00 00 00 01 | 85 00 00 14 00 02 'fd' 00 00 "
     "00 00 | 00 00 00 00 00 00 00 02",
     0, ".y.."},
    {"bad field after the good ones still fails",
     "85 00 00 14 00 02 'fd' 00 00 00 00 | 00 00 00 00 00 00 00 01 | 84 00 00 09 00 01 's' 00 'a' "
     "00 00 00",
     -1, "...."},
    {"length in the padding of the last field", "86 00 00 0e 00 05 'errno' 00 ff ff 00 00", -1,
     "...."},
    {"trailing bytes shorter than a header", "84 00 00 0a 00 01 's' 00 'a' 00 00 00 | 86 00", 0,
     "..y."},
};

TEST(BlobmsgParse, HostileFieldsTable) {
  for (const parse_case& c : kParse) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> data = hex(c.data);
    blob_attr* tb[kCount];
    EXPECT_EQ(blobmsg_parse(kPolicy, c.count, tb, data.data(), data.size()), c.rc);
    std::string got;
    for (int i = 0; i < c.count; ++i) got += tb[i] != nullptr ? 'y' : '.';
    if (c.rc == 0) {
      EXPECT_EQ(got, c.filled);
    }
    for (int i = 0; i < c.count; ++i) {
      const blob_attr* f = tb[i];
      if (f == nullptr) continue;
      EXPECT_EQ(blobmsg_attr_valid(f, 1), 1);
      expect_inside(f, data);
    }
  }
}

TEST(BlobmsgParse, MalformedFieldOfAnotherShapeIsNotLookedAt) {
  // A 3-byte int32 "errno" fails a policy that wants it, but not one without a field of that
  // name length and type.
  const std::vector<uint8_t> data = hex("86 00 00 0f 00 05 'errno' 00 ff ff ff 00");
  blob_attr* tb[1];
  const blobmsg_policy wants[] = {{"errno", BLOBMSG_TYPE_INT32}};
  const blobmsg_policy other_len[] = {{"fd", BLOBMSG_TYPE_INT32}};
  const blobmsg_policy other_type[] = {{"errno", BLOBMSG_TYPE_STRING}};
  EXPECT_EQ(blobmsg_parse(wants, 1, tb, data.data(), data.size()), -1);
  EXPECT_EQ(blobmsg_parse(other_len, 1, tb, data.data(), data.size()), 0);
  EXPECT_EQ(blobmsg_parse(other_type, 1, tb, data.data(), data.size()), 0);
  EXPECT_EQ(tb[0], nullptr);
}

TEST(BlobmsgParse, FirstOfEqualNamesWins) {
  const std::vector<uint8_t> data = hex(
      "85 00 00 14 00 02 'fd' 00 00 00 00 | 00 00 00 00 00 00 00 01 |"
      "85 00 00 14 00 02 'fd' 00 00 00 00 | 00 00 00 00 00 00 00 02");
  const blobmsg_policy pol[] = {{"fd", BLOBMSG_TYPE_INT64}};
  blob_attr* tb[1];
  ASSERT_EQ(blobmsg_parse(pol, 1, tb, data.data(), data.size()), 0);
  EXPECT_EQ(blobmsg_get_u64(tb[0]), 1u);
}

TEST(BlobmsgParse, ParseAllNeedsEveryField) {
  const std::vector<uint8_t> data = hex("86 00 00 10 00 05 'errno' 00 00 00 00 00");
  const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32}, {"fd", BLOBMSG_TYPE_INT64}};
  blob_attr* tb[2];
  EXPECT_EQ(blobmsg_parse(pol, 2, tb, data.data(), data.size()), 0);
  EXPECT_NE(tb[0], nullptr);
  EXPECT_EQ(tb[1], nullptr);
  EXPECT_EQ(blobmsg_parse_all(pol, 2, tb, data.data(), data.size()), -1);
  EXPECT_EQ(blobmsg_parse_all(pol, 1, tb, data.data(), data.size()), 0);
}

struct list_case {
  const char* what;
  std::string data;
  int rc;
  std::string filled;
};

TEST(BlobmsgParse, ByPositionTable) {
  // Slots: int32, any, string. Names are not required, but a name header that is there must fit.
  const blobmsg_policy pol[] = {
      {nullptr, BLOBMSG_TYPE_INT32}, {nullptr, 0}, {nullptr, BLOBMSG_TYPE_STRING}};
  const list_case cases[] = {
      {"unnamed elements as the builder writes them",
       "86 00 00 0c 00 00 00 00 00 00 00 07 | 83 00 00 09 00 00 00 00 aa 00 00 00 | 84 00 00 0a 00 "
       "00 00 00 'z' 00 00 00",
       0, "yyy"},
      {"other types before a slot are skipped",
       "84 00 00 0a 00 00 00 00 'z' 00 00 00 | 86 00 00 0c 00 00 00 00 00 00 00 07", 0, "y.."},
      {"element without a flag: the payload is the field", "06 00 00 08 00 00 00 07", 0, "y.."},
      {"flagless element of the wrong size", "06 00 00 09 00 00 00 07 01 00 00 00", -1, "..."},
      {"name header past the element", "86 00 00 08 00 09 00 00", -1, "..."},
      {"element of length 2", "86 00 00 02", -1, "..."},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> data = hex(c.data);
    blob_attr* tb[3];
    EXPECT_EQ(blobmsg_parse_list(pol, 3, tb, data.data(), data.size()), c.rc);
    if (c.rc != 0) continue;
    std::string got;
    for (blob_attr* f : tb) got += f != nullptr ? 'y' : '.';
    EXPECT_EQ(got, c.filled);
    for (blob_attr* f : tb) {
      if (f != nullptr) expect_inside(f, data);
    }
  }
}

// Tables and arrays whose sizes disagree with their children: every walk stays inside the
// container it walks, and the container inside the message.
TEST(BlobmsgParse, NestedContainersThatLie) {
  struct nest_case {
    const char* what;
    std::string data;  // the root payload; its first field is "t"
    bool found;        // "t" found by the root parse
    int elems;         // blobmsg_check_elems(t, INT8)
    int inner_rc;      // parse of t's children for "x"
    bool inner_found;
  };
  const nest_case cases[] = {
      {"honest table", "82 00 00 14 00 01 't' 00 | 88 00 00 09 00 01 'x' 00 07 00 00 00", true, 1,
       0, true},
      {"table that ends before its child",
       "82 00 00 08 00 01 't' 00 | 88 00 00 09 00 01 'x' 00 07 00 00 00", true, 1, 0, false},
      {"table longer than the message",
       "82 00 01 00 00 01 't' 00 | 88 00 00 09 00 01 'x' 00 07 00 00 00", false, 0, 0, false},
      {"child longer than its table",
       "82 00 00 14 00 01 't' 00 | 88 00 00 40 00 01 'x' 00 07 00 00 00", true, 1, 0, false},
      {"child of length 1 inside the table", "82 00 00 0c 00 01 't' 00 | 88 00 00 01", true, 0, -1,
       false},
      {"unnamed child inside a table", "82 00 00 10 00 01 't' 00 | 08 00 00 05 07 00 00 00", true,
       0, -1, false},
      {"table header shorter than its name header", "82 00 00 06 00 01 't' 00", false, 0, 0, false},
  };
  const blobmsg_policy root_pol[] = {{"t", BLOBMSG_TYPE_TABLE}};
  const blobmsg_policy inner_pol[] = {{"x", BLOBMSG_TYPE_INT8}};
  for (const nest_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> data = hex(c.data);
    blob_attr* tb[1];
    const int rc = blobmsg_parse(root_pol, 1, tb, data.data(), data.size());
    ASSERT_EQ(rc == 0 && tb[0] != nullptr, c.found);
    if (!c.found) continue;
    expect_inside(tb[0], data);
    EXPECT_EQ(blobmsg_check_elems(tb[0], BLOBMSG_TYPE_INT8), c.elems);
    blob_attr* in[1];
    EXPECT_EQ(blobmsg_parse(inner_pol, 1, in, blobmsg_data(tb[0]), blobmsg_data_len(tb[0])),
              c.inner_rc);
    EXPECT_EQ(c.inner_rc == 0 && in[0] != nullptr, c.inner_found);
    if (c.inner_rc == 0 && in[0] != nullptr) {
      expect_inside(in[0], data);
      EXPECT_EQ(blobmsg_get_u8(in[0]), 7);
    }
  }
}

TEST(BlobmsgCheckElems, ContainersOfOneType) {
  scoped_buf b;
  ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
  long c = blobmsg_nest_begin(b.get(), "a", 1);
  ASSERT_EQ(blobmsg_add_u16(b.get(), nullptr, 1), 0);
  ASSERT_EQ(blobmsg_add_u16(b.get(), nullptr, 2), 0);
  blob_nest_close(b.get(), c);
  blob_nest_close(b.get(), blobmsg_nest_begin(b.get(), "e", 1));
  c = blobmsg_nest_begin(b.get(), "m", 1);
  ASSERT_EQ(blobmsg_add_u16(b.get(), nullptr, 1), 0);
  ASSERT_EQ(blobmsg_add_u8(b.get(), nullptr, 2), 0);
  blob_nest_close(b.get(), c);
  c = blobmsg_nest_begin(b.get(), "t", 0);
  ASSERT_EQ(blobmsg_add_u16(b.get(), "k", 1), 0);
  ASSERT_EQ(blobmsg_add_u16(b.get(), nullptr, 2), 0);  // a table needs names
  blob_nest_close(b.get(), c);
  ASSERT_EQ(blobmsg_add_u16(b.get(), "n", 1), 0);

  const blobmsg_policy pol[] = {{"a", BLOBMSG_TYPE_ARRAY},
                                {"e", BLOBMSG_TYPE_ARRAY},
                                {"m", BLOBMSG_TYPE_ARRAY},
                                {"t", BLOBMSG_TYPE_TABLE},
                                {"n", BLOBMSG_TYPE_INT16}};
  blob_attr* tb[5];
  ASSERT_EQ(blobmsg_parse_all(pol, 5, tb, blob_data(b->head), blob_len(b->head)), 0);
  EXPECT_EQ(blobmsg_check_elems(tb[0], BLOBMSG_TYPE_INT16), 1);
  EXPECT_EQ(blobmsg_check_elems(tb[0], BLOBMSG_TYPE_INT8), 0);
  EXPECT_EQ(blobmsg_check_elems(tb[1], BLOBMSG_TYPE_INT8), 1);  // empty
  EXPECT_EQ(blobmsg_check_elems(tb[2], BLOBMSG_TYPE_INT16), 0);
  EXPECT_EQ(blobmsg_check_elems(tb[3], BLOBMSG_TYPE_INT16), 0);
  EXPECT_EQ(blobmsg_check_elems(tb[4], BLOBMSG_TYPE_INT16), 0);  // not a container
}

}  // namespace
