// Fuzz target of the message parser: outside bytes as a received message (root attribute first)
// parsed with request-style policies by name, by position and by type, nested tables and arrays
// followed down a few levels, every accepted field read through the accessors, and the accepted
// fields copied into a new message that must parse back to the same fields. Any accessor that
// reports bytes outside the input stops the run.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libpack/blob.h"
#include "libpack/blobmsg.h"

namespace {

const blobmsg_policy kPolicy[] = {
    {"fd", BLOBMSG_TYPE_INT64},    {"len", BLOBMSG_TYPE_INT32},   {"offset", BLOBMSG_TYPE_INT64},
    {"path", BLOBMSG_TYPE_STRING}, {"mode", BLOBMSG_TYPE_INT64},  {"flags", BLOBMSG_TYPE_INT16},
    {"b", BLOBMSG_TYPE_INT8},      {"data", BLOBMSG_TYPE_BINARY}, {"t", BLOBMSG_TYPE_TABLE},
    {"a", BLOBMSG_TYPE_ARRAY},     {"x", BLOBMSG_TYPE_UNSPEC},
};
constexpr int kCount = static_cast<int>(sizeof(kPolicy) / sizeof(kPolicy[0]));

const blobmsg_policy kList[] = {
    {nullptr, BLOBMSG_TYPE_INT32}, {nullptr, 0}, {nullptr, BLOBMSG_TYPE_STRING}};

volatile uint64_t g_sink;

struct span {
  const uint8_t* lo;
  const uint8_t* hi;
};

void must(bool ok) {
  if (!ok) __builtin_trap();
}

void read_field(const blob_attr* f, span in) {
  const auto* p = static_cast<const uint8_t*>(blobmsg_data(f));
  const uint32_t n = blobmsg_data_len(f);
  must(reinterpret_cast<const uint8_t*>(f) >= in.lo && p >= in.lo && p + n <= in.hi);
  must(n <= blob_len(f));
  const char* name = blobmsg_name(f);
  must(reinterpret_cast<const uint8_t*>(name) + blobmsg_namelen(f) <= in.hi);
  uint64_t s = blobmsg_get_u8(f) + blobmsg_get_u16(f) + blobmsg_get_u32(f) + blobmsg_get_u64(f);
  s += std::strlen(blobmsg_get_string(f)) + std::strlen(name);
  for (uint32_t i = 0; i < n; ++i) s += p[i];
  g_sink = g_sink + s;
}

void parse_level(const void* data, size_t len, span in, int depth) {
  blob_attr* tb[kCount];
  if (blobmsg_parse(kPolicy, kCount, tb, data, len) == 0) {
    for (blob_attr* f : tb) {
      if (f == nullptr) continue;
      must(blobmsg_attr_valid(f, 1) == 1);
      read_field(f, in);
      const uint32_t id = blob_id(f);
      if (id == BLOBMSG_TYPE_TABLE || id == BLOBMSG_TYPE_ARRAY) {
        for (int t = 0; t <= BLOBMSG_TYPE_LAST + 1; ++t)
          g_sink = g_sink + blobmsg_check_elems(f, t);
        if (depth < 4) parse_level(blobmsg_data(f), blobmsg_data_len(f), in, depth + 1);
      }
    }
  }
  (void)blobmsg_parse_all(kPolicy, kCount, tb, data, len);
  blob_attr* lt[3];
  if (blobmsg_parse_list(kList, 3, lt, data, len) == 0) {
    for (blob_attr* f : lt) {
      if (f != nullptr) read_field(f, in);
    }
  }
}

// The accepted fields copied as they are into a new message: the copy parses to the same fields.
void copy_back(const void* data, size_t len) {
  blob_attr* tb[kCount];
  if (blobmsg_parse(kPolicy, kCount, tb, data, len) != 0) return;
  blob_buf b{};
  if (blob_buf_init(&b, BLOBMSG_TYPE_TABLE) != 0) return;
  for (blob_attr* f : tb) {
    if (f != nullptr) must(blob_append_raw(&b, f, blob_pad_len(f)) != nullptr);
  }
  blob_attr* again[kCount];
  must(blobmsg_parse(kPolicy, kCount, again, blob_data(b.head), blob_len(b.head)) == 0);
  for (int i = 0; i < kCount; ++i) {
    must((tb[i] == nullptr) == (again[i] == nullptr));
    if (tb[i] != nullptr) must(blob_attr_same(tb[i], again[i]) == 1);
  }
  blob_buf_free(&b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly the input's size, so a read past it is a sanitizer report.
  std::vector<uint8_t> buf(data, data + size);
  const span in{buf.data(), buf.data() + buf.size()};
  // The whole input as a run of fields, then as a message whose root header gives the length
  // (never more than was received).
  parse_level(buf.data(), buf.size(), in, 0);
  copy_back(buf.data(), buf.size());
  if (buf.size() >= 4) {
    const auto* root = reinterpret_cast<const blob_attr*>(buf.data());
    size_t len = blob_len(root);
    if (len > buf.size() - 4) len = buf.size() - 4;
    parse_level(buf.data() + 4, len, in, 0);
    blob_attr* typed[9];
    static const blob_attr_info kInfo[9] = {{},
                                            {},
                                            {.type = BLOB_ATTR_BINARY, .maxlen = 64},
                                            {.type = BLOB_ATTR_STRING},
                                            {.type = BLOB_ATTR_INT8},
                                            {.type = BLOB_ATTR_INT16},
                                            {.type = BLOB_ATTR_INT32},
                                            {.type = BLOB_ATTR_INT64},
                                            {.type = 100, .minlen = 2}};
    // The typed parse walks an attribute the caller found inside the message.
    if (blob_pad_len(root) <= buf.size()) {
      g_sink = g_sink + blob_parse_typed(root, typed, nullptr, 9);
      g_sink = g_sink + blob_parse_typed(root, typed, kInfo, 9);
      for (const blob_attr* t : typed) {
        if (t != nullptr) must(reinterpret_cast<const uint8_t*>(blob_next(t)) <= in.hi);
      }
    }
  }
  return 0;
}
