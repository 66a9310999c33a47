// The named-field layer of the packed message format: the body of every request and reply.
//
// A field is an attribute with the named flag set whose payload starts with a name header: the
// name's length (16 bits, big-endian), the name, a zero byte, then zeros up to a multiple of 4
// counted from the start of the name header; the field's own payload follows. Field types are the
// attribute's type bits (blobmsg_type). Messages of the protocol have an unnamed table root of
// named fields; integers are big-endian, strings carry their zero byte.
//
// A received message is trusted only after a parse: the parses walk only attributes that lie
// inside the bytes given, and store a field only after the field check (blobmsg_attr_valid) has
// found its name header and payload inside its attribute, so the accessors below never reach
// outside a checked field.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpack/blob.h"

// Field types.
enum blobmsg_type : int {
  BLOBMSG_TYPE_UNSPEC = 0,
  BLOBMSG_TYPE_ARRAY = 1,
  BLOBMSG_TYPE_TABLE = 2,
  BLOBMSG_TYPE_BINARY = 3,
  BLOBMSG_TYPE_STRING = 4,
  BLOBMSG_TYPE_INT64 = 5,
  BLOBMSG_TYPE_INT32 = 6,
  BLOBMSG_TYPE_INT16 = 7,
  BLOBMSG_TYPE_INT8 = 8,
  BLOBMSG_TYPE_LAST = 8,
};

// One field of a request's or reply's policy (static tables, read-only after start).
struct blobmsg_policy {
  const char* name;  // shorter than 256 characters
  uint32_t type;     // blobmsg_type; 0 matches any type
};

// Largest name a field can carry.
inline constexpr size_t BLOBMSG_NAME_MAX = 0xffff;

// ---- Accessors (on fields that passed the field check) -------------------------------------
// Name length from the name header (0 when the attribute is too short to hold one).
uint32_t blobmsg_namelen(const blob_attr* attr);
// The zero-terminated name.
const char* blobmsg_name(const blob_attr* attr);
// Bytes the name header of a name of namelen bytes takes: (2 + namelen + 1) rounded up to 4.
uint32_t blobmsg_hdrlen(uint32_t namelen);
// Field payload: after the name header when the named flag is set, else right after the header.
void* blobmsg_data(const blob_attr* attr);
// Bytes from the field payload to the end of the attribute's payload (never negative: 0 when the
// name header does not fit).
uint32_t blobmsg_data_len(const blob_attr* attr);
// Integer fields, read big-endian from the field payload.
uint8_t blobmsg_get_u8(const blob_attr* attr);
uint16_t blobmsg_get_u16(const blob_attr* attr);
uint32_t blobmsg_get_u32(const blob_attr* attr);
uint64_t blobmsg_get_u64(const blob_attr* attr);
// String field: its text.
const char* blobmsg_get_string(const blob_attr* attr);

// ---- Building ------------------------------------------------------------------------------
// Appends a named field of the given field type (name NULL means "") with len payload bytes
// copied from value (none copied when len is 0 or less; the payload is then empty). 0, or -1 when
// the buffer cannot grow or the field or message would pass BLOB_ATTR_MAX_LEN bytes.
[[nodiscard]] int blobmsg_add_field(blob_buf* buf, int type, const char* name, const void* value,
                                    int len);
// Typed forms: integers stored big-endian; a string with its zero byte.
[[nodiscard]] int blobmsg_add_u8(blob_buf* buf, const char* name, uint8_t v);
[[nodiscard]] int blobmsg_add_u16(blob_buf* buf, const char* name, uint16_t v);
[[nodiscard]] int blobmsg_add_u32(blob_buf* buf, const char* name, uint32_t v);
[[nodiscard]] int blobmsg_add_u64(blob_buf* buf, const char* name, uint64_t v);
[[nodiscard]] int blobmsg_add_string(blob_buf* buf, const char* name, const char* s);

// Appends a named binary field with room for maxlen payload bytes and returns it; *payload gets
// the payload's address for the caller to write into. NULL (and *payload NULL) on failure.
blob_attr* blobmsg_alloc_binary_buffer(blob_buf* buf, const char* name, size_t maxlen,
                                       void** payload);
// Shrinks the field just reserved by blobmsg_alloc_binary_buffer to used payload bytes, zeroes
// the padding after the new end, and takes the difference of the padded lengths off the head.
// The field must be the last one of the current head and used must not exceed its room: else
// the soft check logs and -1 is returned with nothing changed. 0 on success.
[[nodiscard]] int blobmsg_add_binary_buffer(blob_buf* buf, blob_attr* field, size_t used);
// Appends a named binary field of len payload bytes; its payload address, or NULL.
void* blobmsg_reserve(blob_buf* buf, const char* name, size_t len);

// Appends a named string field holding the formatted text (measured first, then formatted in
// place). The field, or NULL when it cannot be reserved.
blob_attr* blobmsg_format(blob_buf* buf, const char* name, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
blob_attr* blobmsg_vformat(blob_buf* buf, const char* name, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Text fields written in place in three steps. blobmsg_text_reserve appends a named string field
// with room for maxlen bytes (the zero byte included) but leaves it out of the message for now;
// it returns the payload address. blobmsg_text_grow makes sure that reserved field has room for
// maxlen bytes, growing the buffer when needed, and returns the (possibly moved) payload address.
// blobmsg_text_commit takes the zero-terminated text written there into the message and returns
// the field. Each returns NULL on failure (buffer cannot grow, or the field would pass
// BLOB_ATTR_MAX_LEN bytes); a failed reserve or grow leaves the message as it was.
char* blobmsg_text_reserve(blob_buf* buf, const char* name, size_t maxlen);
char* blobmsg_text_grow(blob_buf* buf, size_t maxlen);
blob_attr* blobmsg_text_commit(blob_buf* buf);

// Opens a named array (array non-zero) or table field and makes it the head. Returns the nesting
// cookie for blob_nest_close, or 0 when it cannot be added.
long blobmsg_nest_begin(blob_buf* buf, const char* name, int array);

// ---- Reading ------------------------------------------------------------------------------
// The field check: 1 when the whole name header and payload of the field lie inside the
// attribute, the field type is 0 to 8 and the payload obeys the type's length rule; 0 otherwise.
// With name non-zero the named flag and a non-empty name are required.
int blobmsg_attr_valid(const blob_attr* attr, int name);

// Fills tb[i] with the first field of data[0..len) whose name and type match policy[i] (type 0:
// any). The walk stops at an attribute that does not fit the remaining bytes. -1 at once when a
// field that matches an entry's type and name length fails the field check; 0 otherwise.
// data is the root attribute's payload; tb points into it.
[[nodiscard]] int blobmsg_parse(const blobmsg_policy* policy, int policy_len, blob_attr** tb,
                                const void* data, size_t len);
// blobmsg_parse, then 0 only when every entry of tb is filled.
[[nodiscard]] int blobmsg_parse_all(const blobmsg_policy* policy, int policy_len, blob_attr** tb,
                                    const void* data, size_t len);
// Fills tb by position: each field of the type of the current slot (type 0: any) must pass the
// field check without names (else -1) and fills that slot; fields of another type are skipped.
[[nodiscard]] int blobmsg_parse_list(const blobmsg_policy* policy, int policy_len, blob_attr** tb,
                                     const void* data, size_t len);
// 1 when attr is an array or table field whose every child has the given field type and passes
// the field check (names required in a table); 0 otherwise. An empty container gives 1.
int blobmsg_check_elems(const blob_attr* attr, int type);
