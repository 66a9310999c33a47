// The attribute layer of the packed message format: typed attributes with big-endian headers,
// nested inside each other in one contiguous buffer with 4-byte alignment, and the reusable
// message buffer that builds them in place.
//
// One attribute: a 32-bit big-endian header (bit 31 the named flag, bits 24-30 the type, bits
// 0-23 the length counting the header and the payload but not the padding), the payload, then
// zero padding up to the next multiple of 4. A whole message is one root attribute; the payload of
// the root, a table or an array is its children, each taking its padded length. The named-field
// layer on top (name header, field types, policies) is in blobmsg.h.
//
// Attributes and the parse tables point into the buffer they were built in or parsed from: they
// stay valid until that buffer grows, is reused or is freed. A blob_buf and its messages belong to
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// One attribute as it lies in a buffer: any byte address will do (the fields are bytes).
struct blob_attr {
  uint8_t id_len[4];  // big-endian header word
  uint8_t data[];
};

// Header bits.
inline constexpr uint32_t BLOB_ATTR_EXTENDED = 0x80000000u;  // the named flag
inline constexpr uint32_t BLOB_ATTR_ID_MASK = 0x7f000000u;
inline constexpr uint32_t BLOB_ATTR_ID_SHIFT = 24;
inline constexpr uint32_t BLOB_ATTR_LEN_MASK = 0x00ffffffu;
inline constexpr uint32_t BLOB_ATTR_ALIGN = 4;

// Types of the plain attribute layer (typed parse and the field check's length rules).
enum blob_attr_type : int {
  BLOB_ATTR_UNSPEC = 0,
  BLOB_ATTR_NESTED = 1,
  BLOB_ATTR_BINARY = 2,
  BLOB_ATTR_STRING = 3,
  BLOB_ATTR_INT8 = 4,
  BLOB_ATTR_INT16 = 5,
  BLOB_ATTR_INT32 = 6,
  BLOB_ATTR_INT64 = 7,
  BLOB_ATTR_LAST = 7,
};

struct blob_buf;

// Grow procedure: makes room for at least minlen more bytes; non-zero on success. It must keep
// the head at the same offset from the buffer's start.
using blob_grow_fn = int (*)(blob_buf* buf, int minlen);

// The message buffer (owned by its user, one per connection, reused for every message). Starts
// zero-filled: no buffer, length 0, no grow procedure.
struct blob_buf {
  blob_attr* head;    // the attribute new attributes are appended to
  blob_grow_fn grow;  // blob_buf_init installs the default one when none is set
  int32_t buflen;     // bytes in buf
  void* buf;          // from os_realloc; freed by blob_buf_free
};

// One entry of a typed attribute policy, indexed by attribute type number.
struct blob_attr_info {
  int32_t type;     // expected attribute type; above BLOB_ATTR_LAST nothing is checked
  uint32_t minlen;  // minimum payload length, 0 = none
  uint32_t maxlen;  // maximum payload length, 0 = none
  // Non-zero accepts the entry's attribute (the child being stored).
  int (*validate)(const blob_attr_info* info, const blob_attr* attr);
};

// Largest length an attribute, and so a whole message, can have.
inline constexpr uint32_t BLOB_ATTR_MAX_LEN = BLOB_ATTR_LEN_MASK;

// ---- Accessors ------------------------------------------------------------------------------
// Header word as a host number.
uint32_t blob_header(const blob_attr* attr);
// Type: bits 24 to 30.
uint32_t blob_id(const blob_attr* attr);
// Non-zero when the named flag is set.
int blob_is_extended(const blob_attr* attr);
// Length from the header: header and payload, without padding.
uint32_t blob_raw_len(const blob_attr* attr);
// Payload length: the length minus the 4-byte header (0 for a length below 4).
uint32_t blob_len(const blob_attr* attr);
// Length rounded up to a multiple of 4.
uint32_t blob_pad_len(const blob_attr* attr);
// Payload start (right after the header).
void* blob_data(const blob_attr* attr);
// The attribute that follows this one (its start plus its padded length).
blob_attr* blob_next(const blob_attr* attr);

// ---- Building ------------------------------------------------------------------------------
// Every append goes to the end of the current head and grows the buffer as needed; an append
// that cannot grow the buffer, or that would take an attribute or the message past
// BLOB_ATTR_MAX_LEN bytes, fails and leaves the message as it was.

// Starts a new message: installs the default grow procedure when none is set, makes the buffer's
// start the head and writes an empty unnamed root attribute of the given type there. 0, or -1
// when the buffer cannot grow. Earlier content is overwritten as the message grows, not cleared.
[[nodiscard]] int blob_buf_init(blob_buf* buf, int type);
// Frees the buffer (os_free) and sets its length to 0.
void blob_buf_free(blob_buf* buf);
// A buffer of more than keep bytes shrinks to the message it holds (the root at its start, whole
// and unchanged, the head at its offset), so a large message does not hold its memory for ever;
// the buffer grows again with the next large one. A buffer that cannot shrink stays as it is.
void blob_buf_trim(blob_buf* buf, size_t keep);

// Appends an unnamed attribute with len payload bytes copied from data (none copied when data is
// NULL; the payload is then left for the caller). The new attribute, or NULL.
blob_attr* blob_append(blob_buf* buf, int type, const void* data, size_t len);
// Appends len bytes that already form an attribute (header included) as they are, adding len to
// the head's length. NULL when len is below 4, data is NULL or the append fails.
blob_attr* blob_append_raw(blob_buf* buf, const void* data, size_t len);

// Opens an unnamed nested attribute of the given type and makes it the head. Returns the nesting
// cookie for blob_nest_close, or 0 when it cannot be added.
long blob_nest_begin(blob_buf* buf, int type);
// Makes the attribute that was the head at blob_nest_begin (or blobmsg_nest_begin) the head
// again; it then covers the whole nested attribute. A cookie that does not name an open nesting
// of this buffer is refused (logged, nothing changes).
void blob_nest_close(blob_buf* buf, long cookie);

// ---- Reading ------------------------------------------------------------------------------
// Clears tb[0..max) and walks the children of attr (nothing when attr is NULL): a child whose type
// is below max is stored at tb[type] when it passes the policy entry of its type (info may be
// NULL: every such child is stored); a later child of the same type replaces an earlier one.
// Returns how many entries were empty before being filled.
int blob_parse_typed(const blob_attr* attr, blob_attr** tb, const blob_attr_info* info, int max);
// 1 when both are NULL or both hold the same padded bytes; 0 otherwise.
int blob_attr_same(const blob_attr* a, const blob_attr* b);
// Heap copy (os_malloc) of the attribute's padded length, freed with os_free; NULL when the
// allocation fails.
blob_attr* blob_attr_dup(const blob_attr* attr);
