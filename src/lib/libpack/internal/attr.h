// Inline helpers shared by the building and parsing code of the packed message format: header
// words, padding, offsets inside a blob_buf, and the bounded walk over a run of attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libpack/blob.h"
#include "libpal/basic/pl_endian.h"

namespace qv::pack {

inline constexpr const char* kTag = "pack";

inline uint8_t* bytes(const blob_attr* a) {
  return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(a));
}
inline blob_attr* attr_at(const void* p) {
  return reinterpret_cast<blob_attr*>(const_cast<void*>(p));
}

inline uint32_t header(const blob_attr* a) {
  return pl_load_be32(a->id_len);
}
inline uint32_t raw_len(const blob_attr* a) {
  return header(a) & BLOB_ATTR_LEN_MASK;
}
inline uint32_t type_of(const blob_attr* a) {
  return (header(a) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}
inline bool is_named(const blob_attr* a) {
  return (header(a) & BLOB_ATTR_EXTENDED) != 0;
}
// Payload bytes; an attribute shorter than its header has none.
inline uint32_t payload_len(const blob_attr* a) {
  const uint32_t n = raw_len(a);
  return n < sizeof(blob_attr) ? 0 : n - static_cast<uint32_t>(sizeof(blob_attr));
}

inline constexpr uint64_t align4(uint64_t n) {
  return (n + BLOB_ATTR_ALIGN - 1) & ~uint64_t{3};
}
inline uint32_t pad_len(const blob_attr* a) {
  return static_cast<uint32_t>(align4(raw_len(a)));
}

// Name header size for a name of n bytes: 2-byte length, name, zero byte, rounded up to 4.
inline constexpr uint64_t name_hdr_len(uint64_t n) {
  return align4(2 + n + 1);
}

inline void set_header(blob_attr* a, uint32_t word) {
  pl_store_be32(a->id_len, word);
}
// Replaces the length bits, keeping the flag and type.
inline void set_raw_len(blob_attr* a, uint32_t len) {
  set_header(a, (header(a) & ~BLOB_ATTR_LEN_MASK) | (len & BLOB_ATTR_LEN_MASK));
}

// Offsets inside a message buffer.
inline size_t offset_of(const blob_buf* buf, const void* p) {
  return static_cast<size_t>(static_cast<const uint8_t*>(p) -
                             static_cast<const uint8_t*>(buf->buf));
}
inline blob_attr* attr_at_offset(const blob_buf* buf, size_t off) {
  return attr_at(static_cast<uint8_t*>(buf->buf) + off);
}

// The cookie that nesting hands out: an offset moved away from 0, so 0 can mean failure.
inline constexpr long kNestCookieBase = 0x01234567;

// Walks a run of attributes in [data, data + len): each step yields an attribute whose padded
// length lies inside the bytes still left; the walk ends at the first that does not, or whose
// padded length is below 4.
template <class F>
inline void walk(const void* data, size_t len, F&& each) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t rem = len;
  while (rem >= sizeof(blob_attr)) {
    const blob_attr* a = reinterpret_cast<const blob_attr*>(p);
    const size_t pl = pad_len(a);
    if (pl < sizeof(blob_attr) || pl > rem) break;
    if (!each(a)) break;
    p += pl;
    rem -= pl;
  }
}

}  // namespace qv::pack
