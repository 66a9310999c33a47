// The process-wide registry of record types and their readers. A record type is registered by
// name (at most 8 types); a reader attaches to a type by name and receives every record put to
// that type into its own ring, which drops its oldest record when the reader falls behind, so a
// slow reader never blocks the writer.
//
// Thread safety: registrations and reader tables change and are walked under the registry's
// mutex; each reader's ring has its own mutex, so a reader's thread reads while writers put. No
// log line is written while the registry's mutex is held (the logger puts records under its own
// lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/rbuf.h"

struct bsv_reader;
struct bsv_value_info;
struct qexpr;

// A registered record type. The entry itself belongs to whoever registers it (usually static);
// the registry allocates its reader table.
struct bsv_reg_entry {
  const char* name;       // type name, matched byte-exact
  const char* desc;       // layout descriptor
  uint32_t type;          // record type number
  uint32_t endian;        // 0 little-endian, 1 big-endian
  uint32_t max_size;      // largest record in bytes (the ring slot size of its readers)
  uint32_t reader_slots;  // places in the reader table
  uint32_t reader_count;  // open readers
  bsv_reader** readers;   // reader_slots places, NULL = free
};

// Type information of a reader's record type.
struct bsv_type_info {
  uint32_t type;
  uint32_t endian;
  uint32_t max_size;
  char desc[512];
};

inline constexpr int BSV_REG_MAX = 8;
inline constexpr size_t BSV_ERR_SIZE = 4096;

// Registers a record type: 0, also when it is registered already (the same entry or name); -1
// when all 8 places are taken or the reader table cannot be allocated.
[[nodiscard]] int bsv_reg(bsv_reg_entry* entry);
// Registers the "log" type once (logs "==>\n" at verbose level, tag "bsv"); 0.
int bsv_reg_log();
// bsv_reg_log, then the "log" type number (1).
int bsv_reg_log_type();
// The static "log" entry.
bsv_reg_entry* bsv_reg_log_entry();

// A reader on the type named by text (the part before the first "?"); the option
// "bsv_rbuf_size" after the "?" sets its ring size with unit suffixes (default and 0: 1 MiB; at
// most 256 MiB). The reader is started. NULL with one of the texts "name does not exist",
// "memory allocation failed", "bsv_rbuf_size too large" or "too many readers" (all reader places
// of the type are taken) in err (BSV_ERR_SIZE bytes; may be NULL).
bsv_reader* bsv_open(const char* text, char* err);
// Removes the reader from its type and frees it; NULL is ignored.
void bsv_close(bsv_reader* r);
// Receiving on (1) or off (0); 0, or -1 for NULL.
int bsv_reader_start(bsv_reader* r);
int bsv_reader_stop(bsv_reader* r);
// Whole ring slots, each a 16-bit length (machine byte order) and the record, without waiting;
// the bytes copied (0 when nothing waits), -1 for bad arguments or a buffer smaller than one slot.
int64_t bsv_read_raw(bsv_reader* r, void* buf, size_t size);
// The ring's statistics; 0, or -1.
int bsv_reader_stats(bsv_reader* r, rbuf_stats* out);
// 0 when the reader is in the reader table of a registered type, else -1.
int bsv_reader_is_open(const bsv_reader* r);
// Fills out with the reader's type; 0, or -1 for NULL arguments.
int bsv_get_type_info(const bsv_reader* r, bsv_type_info* out);
// True while the type has an open reader (a record put now may be received).
bool bsv_reg_has_readers(bsv_reg_entry* entry);
// Compiles rule (the rule language of libpal/qexpr) into the reader's filter, which is created
// with the type's layout when the reader has none (-1 when that fails). The compile result: 0, or
// negative with the previous rules kept. A record that the filter drops is not put into the
// reader's ring.
int bsv_set_filter(bsv_reader* r, const char* rule);
// Runs the filter over a record of len bytes laid out as layout: 1 to drop it, 0 to keep it.
int bsv_filter_drop(const void* rec, size_t len, const bsv_value_info* layout, qexpr* filter);
// Hands a record to the type's readers: every receiving reader whose filter keeps it gets a copy
// in its ring; 0.
int bsv_put(bsv_reg_entry* entry, const void* rec, size_t len);
// Closes every reader of every type, frees the reader tables and empties the registry.
void bsv_reg_free_all();
