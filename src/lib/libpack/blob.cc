// The attribute layer: the message buffer and its growth, appending attributes at the head's end,
// nesting, and the typed parse.
#include "libpack/blob.h"

#include <algorithm>
#include <cstring>

#include "libpack/internal/attr.h"
#include "libpack/internal/build.h"
#include "libpal/env/malloc.h"
#include "libpal/basic/pl_check.h"

using namespace qv::pack;

// ---- Accessors ------------------------------------------------------------------------------

uint32_t blob_header(const blob_attr* attr) {
  return header(attr);
}
uint32_t blob_id(const blob_attr* attr) {
  return type_of(attr);
}
int blob_is_extended(const blob_attr* attr) {
  return is_named(attr) ? 1 : 0;
}
uint32_t blob_raw_len(const blob_attr* attr) {
  return raw_len(attr);
}
uint32_t blob_len(const blob_attr* attr) {
  return payload_len(attr);
}
uint32_t blob_pad_len(const blob_attr* attr) {
  return pad_len(attr);
}
void* blob_data(const blob_attr* attr) {
  return bytes(attr) + sizeof(blob_attr);
}
blob_attr* blob_next(const blob_attr* attr) {
  return attr_at(bytes(attr) + pad_len(attr));
}

// ---- Growth and appending -------------------------------------------------------------------

namespace {

// Default grow procedure: by the missing length rounded up to the next 256 bytes (never less than
// 256), the new bytes zero-filled, the head kept at its offset.
int default_grow(blob_buf* buf, int minlen) {
  if (minlen <= 0) return 1;
  const size_t head_off = buf->head != nullptr ? offset_of(buf, buf->head) : 0;
  const size_t old_len = buf->buflen > 0 ? static_cast<size_t>(buf->buflen) : 0;
  const size_t delta = (static_cast<size_t>(minlen) / 256 + 1) * 256;
  const size_t new_len = old_len + delta;
  if (new_len > static_cast<size_t>(INT32_MAX)) return 0;
  void* p = os_realloc(buf->buf, new_len);
  if (p == nullptr) return 0;
  std::memset(static_cast<uint8_t*>(p) + old_len, 0, delta);
  buf->buf = p;
  buf->buflen = static_cast<int32_t>(new_len);
  buf->head = attr_at_offset(buf, head_off);
  return 1;
}

}  // namespace

namespace qv::pack {

bool grow_to(blob_buf* buf, uint64_t need) {
  const uint64_t have = buf->buflen > 0 ? static_cast<uint64_t>(buf->buflen) : 0;
  if (need <= have) return true;
  if (buf->grow == nullptr || buf->grow(buf, static_cast<int>(need - have)) == 0) return false;
  return static_cast<uint64_t>(buf->buflen) >= need;
}

blob_attr* place_attr(blob_buf* buf, size_t off, uint32_t type, uint64_t payload) {
  const uint64_t len = sizeof(blob_attr) + payload;
  const uint64_t end = off + align4(len);
  // The head grows by the padded length, and every enclosing attribute up to the root (which
  // starts the buffer) ends where this one's padding ends: keeping that end inside the 24-bit
  // length keeps every length of the message exact.
  if (end > BLOB_ATTR_MAX_LEN) return nullptr;
  // Growth is asked for the unpadded end, as the missing length counts; a grow procedure that
  // stops short of the padding is asked once more for the rest.
  if (!grow_to(buf, off + len) || !grow_to(buf, end)) return nullptr;
  blob_attr* a = attr_at_offset(buf, off);
  set_header(a, ((type << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) | static_cast<uint32_t>(len));
  std::memset(bytes(a) + len, 0, end - (off + len));
  return a;
}

blob_attr* append_attr(blob_buf* buf, uint32_t type, uint64_t payload) {
  const size_t off = offset_of(buf, buf->head) + pad_len(buf->head);
  blob_attr* a = place_attr(buf, off, type, payload);
  if (a == nullptr) return nullptr;
  // place_attr kept off + padded length within the 24-bit limit, so this fits.
  set_raw_len(buf->head, static_cast<uint32_t>(off - offset_of(buf, buf->head)) + pad_len(a));
  return a;
}

}  // namespace qv::pack

int blob_buf_init(blob_buf* buf, int type) {
  PL_CHK_ASSERT(kTag, buf != nullptr, -1);
  if (buf->grow == nullptr) buf->grow = default_grow;
  buf->head = static_cast<blob_attr*>(buf->buf);
  return place_attr(buf, 0, static_cast<uint32_t>(type), 0) != nullptr ? 0 : -1;
}

void blob_buf_free(blob_buf* buf) {
  if (buf == nullptr) return;
  os_free(buf->buf);
  buf->buf = nullptr;
  buf->head = nullptr;
  buf->buflen = 0;
}

void blob_buf_trim(blob_buf* buf, size_t keep) {
  if (buf == nullptr || buf->buf == nullptr || buf->buflen <= 0 ||
      static_cast<size_t>(buf->buflen) <= keep) {
    return;
  }
  const size_t head_off = buf->head != nullptr ? offset_of(buf, buf->head) : 0;
  const size_t used = pad_len(static_cast<const blob_attr*>(buf->buf));
  // Whole 256-byte steps, as the buffer grows.
  const size_t want = std::max<size_t>(keep, (used + 255) / 256 * 256);
  if (want >= static_cast<size_t>(buf->buflen) || head_off >= want) return;
  void* p = os_realloc(buf->buf, want);
  if (p == nullptr) return;
  buf->buf = p;
  buf->buflen = static_cast<int32_t>(want);
  buf->head = attr_at_offset(buf, head_off);
}

blob_attr* blob_append(blob_buf* buf, int type, const void* data, size_t len) {
  blob_attr* a = append_attr(buf, static_cast<uint32_t>(type), len);
  if (a != nullptr && data != nullptr && len > 0) std::memcpy(a->data, data, len);
  return a;
}

blob_attr* blob_append_raw(blob_buf* buf, const void* data, size_t len) {
  if (len < sizeof(blob_attr) || data == nullptr) return nullptr;
  const size_t head_off = offset_of(buf, buf->head);
  const size_t off = head_off + pad_len(buf->head);
  blob_attr* a = place_attr(buf, off, 0, len - sizeof(blob_attr));
  if (a == nullptr) return nullptr;
  std::memcpy(a, data, len);
  blob_attr* head = attr_at_offset(buf, head_off);
  set_raw_len(head, static_cast<uint32_t>(off - head_off + len));
  return a;
}

// ---- Nesting ------------------------------------------------------------------------------

long blob_nest_begin(blob_buf* buf, int type) {
  const size_t outer_off = offset_of(buf, buf->head);
  blob_attr* a = append_attr(buf, static_cast<uint32_t>(type), 0);
  if (a == nullptr) return 0;
  buf->head = a;
  return static_cast<long>(outer_off) + kNestCookieBase;
}

void blob_nest_close(blob_buf* buf, long cookie) {
  const long off = cookie - kNestCookieBase;
  const size_t head_off = offset_of(buf, buf->head);
  PL_CHK_ASSERT_VOID(kTag, off >= 0 && static_cast<size_t>(off) < head_off);
  blob_attr* outer = attr_at_offset(buf, static_cast<size_t>(off));
  // The outer attribute already ends at the nested one's start; it now ends where that ends.
  set_raw_len(outer,
              static_cast<uint32_t>(head_off - static_cast<size_t>(off)) + pad_len(buf->head));
  buf->head = outer;
}

// ---- Reading ------------------------------------------------------------------------------

namespace qv::pack {

bool attr_len_ok(uint32_t attr_type, uint32_t len) {
  switch (attr_type) {
    case BLOB_ATTR_STRING:
      return len >= 1;  // the zero byte is tested by the caller
    case BLOB_ATTR_INT8:
      return len == 1;
    case BLOB_ATTR_INT16:
      return len == 2;
    case BLOB_ATTR_INT32:
      return len == 4;
    case BLOB_ATTR_INT64:
      return len == 8;
    default:
      return true;
  }
}

bool attr_payload_ok(uint32_t attr_type, const uint8_t* data, uint32_t len) {
  if (!attr_len_ok(attr_type, len)) return false;
  return attr_type != BLOB_ATTR_STRING || data[len - 1] == 0;
}

}  // namespace qv::pack

int blob_parse_typed(const blob_attr* attr, blob_attr** tb, const blob_attr_info* info, int max) {
  if (max <= 0) return 0;
  std::memset(tb, 0, sizeof(*tb) * static_cast<size_t>(max));
  if (attr == nullptr) return 0;
  int found = 0;
  walk(blob_data(attr), payload_len(attr), [&](const blob_attr* pos) {
    const uint32_t id = type_of(pos);
    if (id >= static_cast<uint32_t>(max)) return true;
    if (info != nullptr) {
      const blob_attr_info& in = info[id];
      const uint32_t len = payload_len(pos);
      if (in.type >= 0 && in.type <= BLOB_ATTR_LAST &&
          !attr_payload_ok(static_cast<uint32_t>(in.type), pos->data, len)) {
        return true;
      }
      if (in.minlen != 0 && len < in.minlen) return true;
      if (in.maxlen != 0 && len > in.maxlen) return true;
      if (in.validate != nullptr && in.validate(&in, pos) == 0) return true;
    }
    if (tb[id] == nullptr) ++found;
    tb[id] = attr_at(pos);
    return true;
  });
  return found;
}

int blob_attr_same(const blob_attr* a, const blob_attr* b) {
  if (a == nullptr && b == nullptr) return 1;
  if (a == nullptr || b == nullptr) return 0;
  const uint32_t n = pad_len(a);
  if (n != pad_len(b)) return 0;
  return std::memcmp(a, b, n) == 0 ? 1 : 0;
}

blob_attr* blob_attr_dup(const blob_attr* attr) {
  if (attr == nullptr) return nullptr;
  const uint32_t n = pad_len(attr);
  void* p = os_malloc(n);
  if (p == nullptr) return nullptr;
  std::memcpy(p, attr, n);
  return attr_at(p);
}
