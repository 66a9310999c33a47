// Building named fields: plain and typed fields, reserved binary payloads, text formatted in
// place, and nested tables and arrays.
#include "libpack/blobmsg.h"

#include <cstdio>
#include <cstring>

#include "libpack/internal/attr.h"
#include "libpack/internal/build.h"
#include "libpal/env/malloc.h"
#include "libpal/basic/pl_check.h"

using namespace qv::pack;

namespace {

// Appends a named field with room for payload bytes: header, then the name header (length,
// name, zero byte, zeros up to the payload). The payload itself is left to the caller.
blob_attr* add_named(blob_buf* buf, int type, const char* name, uint64_t payload) {
  if (name == nullptr) name = "";
  const size_t nl = std::strlen(name);
  if (nl > BLOBMSG_NAME_MAX) return nullptr;
  const uint64_t hdr = name_hdr_len(nl);
  blob_attr* a = append_attr(buf, static_cast<uint32_t>(type), hdr + payload);
  if (a == nullptr) return nullptr;
  set_header(a, header(a) | BLOB_ATTR_EXTENDED);
  pl_store_be16(a->data, static_cast<uint16_t>(nl));
  std::memcpy(a->data + 2, name, nl);
  std::memset(a->data + 2 + nl, 0, hdr - 2 - nl);
  return a;
}

uint8_t* field_payload(blob_attr* a) {
  return static_cast<uint8_t*>(blobmsg_data(a));
}

}  // namespace

int blobmsg_add_field(blob_buf* buf, int type, const char* name, const void* value, int len) {
  const uint64_t n = len > 0 ? static_cast<uint64_t>(len) : 0;
  blob_attr* a = add_named(buf, type, name, n);
  if (a == nullptr) return -1;
  if (n > 0 && value != nullptr) std::memcpy(field_payload(a), value, n);
  return 0;
}

int blobmsg_add_u8(blob_buf* buf, const char* name, uint8_t v) {
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &v, 1);
}

int blobmsg_add_u16(blob_buf* buf, const char* name, uint16_t v) {
  uint8_t b[2];
  pl_store_be16(b, v);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, b, sizeof(b));
}

int blobmsg_add_u32(blob_buf* buf, const char* name, uint32_t v) {
  uint8_t b[4];
  pl_store_be32(b, v);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, b, sizeof(b));
}

int blobmsg_add_u64(blob_buf* buf, const char* name, uint64_t v) {
  uint8_t b[8];
  pl_store_be64(b, v);
  return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, b, sizeof(b));
}

int blobmsg_add_string(blob_buf* buf, const char* name, const char* s) {
  if (s == nullptr) s = "";
  const size_t n = std::strlen(s) + 1;
  if (n > BLOB_ATTR_MAX_LEN) return -1;
  return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, s, static_cast<int>(n));
}

// ---- Reserved binary payloads ---------------------------------------------------------------

blob_attr* blobmsg_alloc_binary_buffer(blob_buf* buf, const char* name, size_t maxlen,
                                       void** payload) {
  blob_attr* a = add_named(buf, BLOBMSG_TYPE_BINARY, name, maxlen);
  if (payload != nullptr) *payload = a != nullptr ? field_payload(a) : nullptr;
  return a;
}

int blobmsg_add_binary_buffer(blob_buf* buf, blob_attr* field, size_t used) {
  PL_CHK_ASSERT(kTag, buf != nullptr && buf->head != nullptr && field != nullptr, -1);
  const size_t head_off = offset_of(buf, buf->head);
  const size_t field_off = offset_of(buf, field);
  PL_CHK_ASSERT(kTag,
                field_off > head_off && field_off + pad_len(field) == head_off + pad_len(buf->head),
                -1);
  PL_CHK_ASSERT(kTag, used <= blobmsg_data_len(field), -1);
  const uint32_t old_pad = pad_len(field);
  const uint32_t new_len = raw_len(field) - (blobmsg_data_len(field) - static_cast<uint32_t>(used));
  set_raw_len(field, new_len);
  // The bytes after the used payload are whatever the buffer held before (an earlier message):
  // the padding that now follows the field is cleared so that none of them goes out.
  std::memset(bytes(field) + new_len, 0, align4(new_len) - new_len);
  set_raw_len(buf->head, raw_len(buf->head) - (old_pad - pad_len(field)));
  return 0;
}

void* blobmsg_reserve(blob_buf* buf, const char* name, size_t len) {
  blob_attr* a = add_named(buf, BLOBMSG_TYPE_BINARY, name, len);
  return a != nullptr ? field_payload(a) : nullptr;
}

// ---- Text written in place ------------------------------------------------------------------

namespace {

// The field reserved by blobmsg_text_reserve: right after the head's padded end.
size_t reserved_offset(const blob_buf* buf) {
  return offset_of(buf, buf->head) + pad_len(buf->head);
}

}  // namespace

char* blobmsg_text_reserve(blob_buf* buf, const char* name, size_t maxlen) {
  blob_attr* a = add_named(buf, BLOBMSG_TYPE_STRING, name, maxlen);
  if (a == nullptr) return nullptr;
  // Out of the message again until the commit: the head ends before it and the field holds only
  // its name header.
  set_raw_len(buf->head, raw_len(buf->head) - pad_len(a));
  set_raw_len(a, static_cast<uint32_t>(sizeof(blob_attr) + name_hdr_len(blobmsg_namelen(a))));
  return reinterpret_cast<char*>(field_payload(a));
}

char* blobmsg_text_grow(blob_buf* buf, size_t maxlen) {
  PL_CHK_ASSERT(kTag, buf != nullptr && buf->head != nullptr, nullptr);
  const size_t off = reserved_offset(buf);
  PL_CHK_ASSERT(kTag, off + sizeof(blob_attr) + 2 <= static_cast<size_t>(buf->buflen), nullptr);
  const uint64_t hdr = name_hdr_len(blobmsg_namelen(attr_at_offset(buf, off)));
  const uint64_t end = off + align4(sizeof(blob_attr) + hdr + maxlen);
  if (end > BLOB_ATTR_MAX_LEN) return nullptr;
  if (!grow_to(buf, end)) return nullptr;
  return reinterpret_cast<char*>(field_payload(attr_at_offset(buf, off)));
}

blob_attr* blobmsg_text_commit(blob_buf* buf) {
  PL_CHK_ASSERT(kTag, buf != nullptr && buf->head != nullptr, nullptr);
  const size_t off = reserved_offset(buf);
  const size_t buflen = static_cast<size_t>(buf->buflen);
  PL_CHK_ASSERT(kTag, off + sizeof(blob_attr) + 2 <= buflen, nullptr);
  blob_attr* a = attr_at_offset(buf, off);
  const size_t start = off + sizeof(blob_attr) + name_hdr_len(blobmsg_namelen(a));
  PL_CHK_ASSERT(kTag, start < buflen, nullptr);
  const char* text = reinterpret_cast<const char*>(buf->buf) + start;
  const size_t tl = os_strnlen(text, buflen - start);
  const uint64_t len = start - off + tl + 1;
  PL_CHK_ASSERT(kTag, off + align4(len) <= buflen && off + align4(len) <= BLOB_ATTR_MAX_LEN,
                nullptr);
  set_raw_len(a, static_cast<uint32_t>(len));
  std::memset(bytes(a) + len, 0, align4(len) - len);
  set_raw_len(buf->head, static_cast<uint32_t>(off - offset_of(buf, buf->head)) + pad_len(a));
  return a;
}

blob_attr* blobmsg_vformat(blob_buf* buf, const char* name, const char* fmt, va_list ap) {
  va_list measure;
  va_copy(measure, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n < 0) return nullptr;
  char* p = blobmsg_text_reserve(buf, name, static_cast<size_t>(n) + 1);
  if (p == nullptr) return nullptr;
  std::vsnprintf(p, static_cast<size_t>(n) + 1, fmt, ap);
  return blobmsg_text_commit(buf);
}

blob_attr* blobmsg_format(blob_buf* buf, const char* name, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  blob_attr* a = blobmsg_vformat(buf, name, fmt, ap);
  va_end(ap);
  return a;
}

// ---- Nesting ------------------------------------------------------------------------------

long blobmsg_nest_begin(blob_buf* buf, const char* name, int array) {
  const size_t outer_off = offset_of(buf, buf->head);
  blob_attr* a = add_named(buf, array != 0 ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0);
  if (a == nullptr) return 0;
  buf->head = a;
  return static_cast<long>(outer_off) + kNestCookieBase;
}
