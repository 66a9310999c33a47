// The partition reader: lists the partitions of any device the block layer can open. It
// recognises, in this order, an SGI disk volume header, an Amiga rigid disk block, an Apple
// partition map, and an MBR with its chain of extended boot records or the GPT behind a
// protective MBR; a device with none of them is one whole-disk entry. Starts and sizes are in
// device sectors; the block layer opens one partition as a window ("vol_idx").
//
// Every table is parsed from bytes anyone can write into an image: every count, size and block
// number is bounded by the device before it is used, chains are bounded in length and stop at a
// block already visited, and names are taken only from their fields.
//
// The reader sits below the block layer: it reads through the operations of part_dev_ops, which
// the block layer registers at its start (libpart_set_dev_ops). Log lines use the tag "part".
#pragma once

#include <cstddef>
#include <cstdint>

// Table kinds (part_list::kind).
enum part_kind : uint32_t {
  PART_KIND_VOLUME = 0,  // no table: one whole-disk entry
  PART_KIND_MBR = 1,
  PART_KIND_GPT = 2,
  PART_KIND_APPLE = 3,
  PART_KIND_AMIGA = 4,
  PART_KIND_DVH = 5,
};

// One partition (heap, owned by its part_list).
struct part_entry {
  uint64_t start;  // device sectors
  uint64_t size;   // device sectors
  char name[256];  // UTF-8; the MBR type's name, the GPT or Apple entry's name, or empty
};

// Filled by libpart_get; the caller frees it with part_list_free.
struct part_list {
  part_entry** entries;
  uint64_t count;
  int64_t dev_size;      // bytes, as the block layer reports it (window included)
  uint32_t sector_size;
  uint32_t kind;         // part_kind
  const char* kind_name; // part_kind_name(kind)
  char model[128];       // the device's information text
};

// A partition in bytes (libpart_get_vol).
struct part_range {
  int64_t start;
  int64_t size;
};

// What the reader needs of the block layer: open a path (bd_open_msg with the flags given; on
// failure NULL and the message in the 4096-byte err), close, the positioned read bd_pread (bytes
// read, short at the device end, or -1), the device facts (bd_ioctl code 30: size in bytes,
// sector size, information text; 0 or -1), the device's last error text, and whether the driver
// a path would get holds data (false for one that announces a size and holds none, "kmem": such
// a device has no table and is never scanned).
struct part_dev_ops {
  void* (*open)(const char* path, uint32_t flags, char* err);
  int (*close)(void* dev);
  int64_t (*pread)(void* dev, void* buf, size_t len, int64_t offset);
  int (*info)(void* dev, int64_t* size, uint32_t* sector_size, char* model, size_t model_size);
  const char* (*last_error)(void* dev);
  bool (*holds_data)(const char* path);
};

// Open flags of the scan: BDEV | POPEN | RO.
inline constexpr uint32_t PART_OPEN_FLAGS = 0x8081;
// Length of the error texts of libpart_get and libpart_get_vol.
inline constexpr size_t PART_ERR_SIZE = 4096;

// Registers the block layer's operations (kept by pointer; NULL unregisters). Once, before any
// scan, by the block layer's start.
void libpart_set_dev_ops(const part_dev_ops* ops);

// Lists the partitions of the device at path. 0; -1 when the device cannot be opened or
// described or is smaller than one sector (or no block layer is registered); -2 when a read
// failed inside a table. The text of a failure goes to err (PART_ERR_SIZE bytes).
[[nodiscard]] int libpart_get(const char* path, part_list* out, char* err);
// The partition vol_idx (1-based) of the device at path, in bytes. 0; -1 with the reader's text,
// or "vol_idx=%d valid values: 1-%d" when the index is out of range.
[[nodiscard]] int libpart_get_vol(const char* path, int vol_idx, part_range* out, char* err);
// Volume vol_idx (1-based) of a list, in bytes (what libpart_get_vol does after its scan). 0; -1
// with "vol_idx=%d valid values: 1-%d" in err when the index is out of range.
[[nodiscard]] int libpart_vol_of(const part_list* list, int vol_idx, part_range* out, char* err);
// Frees every entry and the array; count becomes 0. NULL is ignored.
void part_list_free(part_list* list);

// Scans an open device (what libpart_get does after the open): size in bytes, sector size and
// information text as the device reports them; with tables false (a "kmem" device) only the
// whole-disk entry. Same results as libpart_get.
[[nodiscard]] int libpart_scan(void* dev, const part_dev_ops* ops, int64_t size,
                               uint32_t sector_size, const char* model, bool tables,
                               part_list* out, char* err);

// "volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"; any other kind "UNKOWN".
const char* part_kind_name(uint32_t kind);
// Name of an MBR partition type: the first row of the type table with that byte, else
// "unknown type or empty".
const char* mbr_type_name(uint8_t type);
