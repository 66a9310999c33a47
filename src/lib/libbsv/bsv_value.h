// Parsed layouts of binary records. A layout descriptor such as
// "sec-u64,usec-u32,level-u8,tag|msg-str" names each field and its type; the parsed layout gives
// typed access to any field of a record by index or by name. Fixed fields lie from offset 0 in
// descriptor order without padding, in the layout's byte order; string fields follow them, each a
// NUL-terminated text right after the previous one's NUL.
//
// Thread safety: a parsed layout is read-only after bsv_value_init and may be shared by threads.
// Every access walks the record it is given, so no state of one record carries over to another.
#pragma once

#include <cstddef>
#include <cstdint>

// Type codes of layout fields (the system's value type codes).
inline constexpr int32_t VALUE_TYPE_U8 = 2;
inline constexpr int32_t VALUE_TYPE_U16 = 6;
inline constexpr int32_t VALUE_TYPE_U32 = 10;
inline constexpr int32_t VALUE_TYPE_U64 = 14;
inline constexpr int32_t VALUE_TYPE_STRING = 28;

// One field of a layout.
struct bsv_value_field {
  char name[32];   // up to 31 characters
  int32_t type;    // VALUE_TYPE_*
  int32_t size;    // bytes; -1 for strings
  int32_t offset;  // byte offset of a fixed field; -1 for strings (they depend on the record)
};

// A parsed layout.
struct bsv_value_info {
  char* desc;            // the descriptor text (heap copy)
  int32_t count_idx;     // number of fields
  int32_t endian;        // 0 little-endian, 1 big-endian
  int32_t str_idx;       // index of the first string field; count_idx when there is none
  int32_t fixed_size;    // bytes of the fixed fields; the first string starts here
  bsv_value_field* val;  // count_idx fields (heap)
};

// A field value read by name: its type code and the number, or for a string field the text's
// address (as an integer).
struct bsv_value {
  int32_t type;
  uint64_t value;
};

// Parses a descriptor. Returns the field count, or -1 for an invalid descriptor (an item without
// "-" logs "buf=[%s] info=[%s] error\n", an unknown type word "type=[%s] error\n", both at error
// level under the tag "bsv"; an empty or over-long field name counts as an item without a valid
// name). With a layout (its val array holding at least the field count) the fields are written
// into it; with NULL only the count is computed.
int value_get_info(bsv_value_info* ctx, const char* desc);
// A new parsed layout of the descriptor in the byte order endian (0 little, 1 big); NULL with the
// debug line "value_get_info failed\n" when the descriptor is invalid or memory runs out. Freed
// with bsv_value_exit.
bsv_value_info* bsv_value_init(const char* desc, int endian);
// Frees a layout from bsv_value_init; NULL fails the soft check "ctx!=NULL".
void bsv_value_exit(bsv_value_info* ctx);
// The field count; 0 for NULL.
int bsv_value_get_count(const bsv_value_info* ctx);
// The field's name, or NULL for an index out of range.
const char* bsv_value_get_name(const bsv_value_info* ctx, int idx);
// The index of the named field, or -1.
int bsv_value_find(const bsv_value_info* ctx, const char* name);

// Field access on a record of len bytes. Fixed fields: the number (0 when the record is too short
// to hold it). String fields: the address of the text inside the record, or of an empty text when
// the record ends before that string or the string has no NUL within len bytes, so a returned
// text never runs past the record. An index out of range logs the soft check and gives 0.
uint64_t bsv_value_get(const bsv_value_info* ctx, const void* rec, size_t len, int idx);
// The same for a fixed field of that width (value cut to the width); a string field or an index
// out of range logs the soft check and gives 0.
uint8_t bsv_value_get_u8(const bsv_value_info* ctx, const void* rec, size_t len, int idx);
uint16_t bsv_value_get_u16(const bsv_value_info* ctx, const void* rec, size_t len, int idx);
uint32_t bsv_value_get_u32(const bsv_value_info* ctx, const void* rec, size_t len, int idx);
uint64_t bsv_value_get_u64(const bsv_value_info* ctx, const void* rec, size_t len, int idx);
// The address of a string field (as bsv_value_get); a fixed field logs the soft check and gives
// NULL.
const char* bsv_value_get_str(const bsv_value_info* ctx, const void* rec, size_t len, int idx);
// Reads the named field into out; 0, or -1 for an unknown name.
int bsv_value_get_by_name(const bsv_value_info* ctx, const void* rec, size_t len, const char* name,
                          bsv_value* out);
// Addresses of all string fields of a record in one walk, in field order, into strs (n entries;
// missing or unterminated strings read as ""). Returns the number of string fields filled.
int bsv_value_get_strs(const bsv_value_info* ctx, const void* rec, size_t len, const char** strs,
                       int n);
