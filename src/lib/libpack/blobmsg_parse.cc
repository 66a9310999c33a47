// Reading named fields: the field check, the accessors, and the parses by name and by position.
// Every message reaches these before anyone has logged in, so each read below is bounded by the
// attribute it belongs to, and each attribute by the bytes the caller gave.
#include <cstring>

#include "libpack/blobmsg.h"
#include "libpack/internal/attr.h"
#include "libpack/internal/build.h"

using namespace qv::pack;

namespace {

// Attribute check that a field type maps to.
constexpr uint32_t kFieldCheck[BLOBMSG_TYPE_LAST + 1] = {
    BLOB_ATTR_BINARY,  // unspec
    BLOB_ATTR_UNSPEC,  // array: children, not checked here
    BLOB_ATTR_UNSPEC,  // table: children, not checked here
    BLOB_ATTR_BINARY,  // binary
    BLOB_ATTR_STRING,  // string
    BLOB_ATTR_INT64,   // int64
    BLOB_ATTR_INT32,   // int32
    BLOB_ATTR_INT16,   // int16
    BLOB_ATTR_INT8,    // int8
};

// Where the field payload of a named attribute starts, counted from the attribute's payload;
// false when the name header does not lie whole inside the payload.
bool name_header_fits(const blob_attr* a, uint32_t* hdr) {
  const uint32_t plen = payload_len(a);
  if (plen < 2) return false;
  const uint64_t h = name_hdr_len(pl_load_be16(a->data));
  if (h > plen) return false;
  *hdr = static_cast<uint32_t>(h);
  return true;
}

}  // namespace

// ---- Accessors ------------------------------------------------------------------------------

uint32_t blobmsg_hdrlen(uint32_t namelen) {
  return static_cast<uint32_t>(name_hdr_len(namelen));
}

uint32_t blobmsg_namelen(const blob_attr* attr) {
  return is_named(attr) && payload_len(attr) >= 2 ? pl_load_be16(attr->data) : 0;
}

const char* blobmsg_name(const blob_attr* attr) {
  uint32_t hdr = 0;
  if (!is_named(attr) || !name_header_fits(attr, &hdr)) return "";
  return reinterpret_cast<const char*>(attr->data + 2);
}

void* blobmsg_data(const blob_attr* attr) {
  uint8_t* p = bytes(attr) + sizeof(blob_attr);
  if (!is_named(attr)) return p;
  uint32_t hdr = 0;
  return name_header_fits(attr, &hdr) ? p + hdr : p + payload_len(attr);
}

uint32_t blobmsg_data_len(const blob_attr* attr) {
  if (!is_named(attr)) return payload_len(attr);
  uint32_t hdr = 0;
  return name_header_fits(attr, &hdr) ? payload_len(attr) - hdr : 0;
}

// The integer getters read only inside the field: a field shorter than the value (one matched
// by a policy entry of any type) gives 0.
uint8_t blobmsg_get_u8(const blob_attr* attr) {
  return blobmsg_data_len(attr) >= 1 ? *static_cast<const uint8_t*>(blobmsg_data(attr)) : 0;
}

uint16_t blobmsg_get_u16(const blob_attr* attr) {
  return blobmsg_data_len(attr) >= 2 ? pl_load_be16(static_cast<const uint8_t*>(blobmsg_data(attr)))
                                     : 0;
}

uint32_t blobmsg_get_u32(const blob_attr* attr) {
  return blobmsg_data_len(attr) >= 4 ? pl_load_be32(static_cast<const uint8_t*>(blobmsg_data(attr)))
                                     : 0;
}

uint64_t blobmsg_get_u64(const blob_attr* attr) {
  return blobmsg_data_len(attr) >= 8 ? pl_load_be64(static_cast<const uint8_t*>(blobmsg_data(attr)))
                                     : 0;
}

// The text of a field that ends in its zero byte; "" for any other field, so no reader runs past
// the field looking for one.
const char* blobmsg_get_string(const blob_attr* attr) {
  const uint32_t n = blobmsg_data_len(attr);
  const auto* p = static_cast<const char*>(blobmsg_data(attr));
  return n >= 1 && p[n - 1] == '\0' ? p : "";
}

// ---- The field check ------------------------------------------------------------------------

int blobmsg_attr_valid(const blob_attr* attr, int name) {
  if (attr == nullptr || raw_len(attr) < sizeof(blob_attr)) return 0;
  const uint32_t id = type_of(attr);
  if (id > BLOBMSG_TYPE_LAST) return 0;
  const uint32_t plen = payload_len(attr);
  const uint8_t* data = attr->data;
  uint32_t dlen = plen;
  if (is_named(attr)) {
    // The 2-byte name length is read only when the payload holds it, and the whole name header
    // (length, name, zero byte, padding) must lie inside the payload before the name is looked at.
    uint32_t hdr = 0;
    if (!name_header_fits(attr, &hdr)) return 0;
    const uint32_t nl = pl_load_be16(attr->data);
    if (name != 0 && nl == 0) return 0;
    if (attr->data[2 + nl] != 0) return 0;
    data += hdr;
    dlen -= hdr;
  } else if (name != 0) {
    return 0;
  }
  return attr_payload_ok(kFieldCheck[id], data, dlen) ? 1 : 0;
}

// ---- Parses -------------------------------------------------------------------------------

int blobmsg_parse(const blobmsg_policy* policy, int policy_len, blob_attr** tb, const void* data,
                  size_t len) {
  if (policy_len <= 0) return 0;
  std::memset(tb, 0, sizeof(*tb) * static_cast<size_t>(policy_len));
  if (data == nullptr) return 0;
  int rc = 0;
  walk(data, len, [&](const blob_attr* pos) {
    const uint32_t id = type_of(pos);
    // The name length exists only when the payload holds its two bytes.
    const bool has_nl = raw_len(pos) >= sizeof(blob_attr) + 2;
    const uint32_t nl = has_nl ? pl_load_be16(pos->data) : 0;
    for (int i = 0; i < policy_len; ++i) {
      const blobmsg_policy& p = policy[i];
      if (p.name == nullptr || (p.type != 0 && p.type != id)) continue;
      // An attribute of a wanted type too short to carry a name is malformed.
      if (!has_nl) {
        rc = -1;
        return false;
      }
      const size_t pnl = std::strlen(p.name);
      if (pnl != nl) continue;
      if (blobmsg_attr_valid(pos, 1) == 0) {
        rc = -1;
        return false;
      }
      if (tb[i] == nullptr && std::memcmp(pos->data + 2, p.name, nl) == 0) tb[i] = attr_at(pos);
    }
    return true;
  });
  return rc;
}

int blobmsg_parse_all(const blobmsg_policy* policy, int policy_len, blob_attr** tb,
                      const void* data, size_t len) {
  // A field that fails its check stops the walk; only the fields still missing then decide.
  (void)blobmsg_parse(policy, policy_len, tb, data, len);
  for (int i = 0; i < policy_len; ++i) {
    if (tb[i] == nullptr) return -1;
  }
  return 0;
}

int blobmsg_parse_list(const blobmsg_policy* policy, int policy_len, blob_attr** tb,
                       const void* data, size_t len) {
  if (policy_len <= 0) return 0;
  std::memset(tb, 0, sizeof(*tb) * static_cast<size_t>(policy_len));
  if (data == nullptr) return 0;
  int rc = 0;
  int idx = 0;
  walk(data, len, [&](const blob_attr* pos) {
    const uint32_t want = policy[idx].type;
    if (want != 0 && want != type_of(pos)) return true;
    if (blobmsg_attr_valid(pos, 0) == 0) {
      rc = -1;
      return false;
    }
    if (tb[idx] == nullptr) tb[idx] = attr_at(pos);
    return ++idx < policy_len;
  });
  return rc;
}

int blobmsg_check_elems(const blob_attr* attr, int type) {
  if (attr == nullptr) return 0;
  const uint32_t id = type_of(attr);
  if (id != BLOBMSG_TYPE_ARRAY && id != BLOBMSG_TYPE_TABLE) return 0;
  const int names = id == BLOBMSG_TYPE_TABLE ? 1 : 0;
  int ok = 1;
  walk(blobmsg_data(attr), blobmsg_data_len(attr), [&](const blob_attr* pos) {
    if (type_of(pos) != static_cast<uint32_t>(type) || blobmsg_attr_valid(pos, names) == 0) ok = 0;
    return ok != 0;
  });
  return ok;
}
