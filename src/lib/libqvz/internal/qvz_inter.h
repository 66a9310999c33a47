// The image handle and the steps shared by the image's files: header coding, record framing, the
// record walk, the offset cache and the side file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libpack/zcomp.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_file_owner.h"
#include "libqvz/libqvz.h"

struct os_file;

inline constexpr const char* kQvzTag = "qvz";
// At most this many index slots (and side-file entries) are kept; blocks past them are found by
// walking their records.
inline constexpr uint64_t QVZ_SLOTS_MAX = uint64_t{1} << 24;
// The least room a record takes in the file: its two length words and at least one packed byte,
// padded to four. A file of n bytes holds at most (n - 64) / 12 records.
inline constexpr uint64_t QVZ_REC_MIN = 12;
// Bounds of the trailing index record's entry bytes.
inline constexpr uint32_t QVZ_INDEX_MIN = 8;
inline constexpr uint32_t QVZ_INDEX_MAX = 0x6400000;

// The 64-byte header as fields (byte offsets in doc/formats/qvz.md).
struct qvz_head {
  char magic[4];
  uint16_t major_ver;
  uint16_t minor_ver;
  uint32_t pack_type;
  uint32_t block_len;
  uint32_t sector_size;
  uint64_t file_len;
  uint32_t off_blksize;
  uint64_t off_cache;
  uint8_t guid[16];
};

// One slot of the offset cache: the record of the block at loff starts at file offset foff.
struct qvz_off_slot {
  uint64_t loff;
  uint64_t foff;
};

// Slot i stands for the block at logical offset i x interval. Only the slots known so far are
// held (slot 0, the first record, always is), so the cache grows with what the index or the walks
// have found in the file, never with what the header declares.
struct qvz_off_cache {
  std::vector<uint64_t> foff;  // file offsets of slots 0 .. filled - 1
  uint64_t count = 0;          // most slots the image can have
  uint32_t interval = 0;       // logical bytes between slots
  uint32_t filled() const { return static_cast<uint32_t>(foff.size()); }
};

// The record map: the file offset of every stride-th record (record k x stride at slot k, 0 = not
// known yet). Every walk along the chain fills the slots it passes (the open's walk covers the
// whole chain of an image without an index), and appends add theirs, so a read starts from a
// slot at most one stride before its record, whatever the number of records. At most
// QVZ_MAP_SLOTS slots: a longer chain doubles the stride.
inline constexpr uint64_t QVZ_MAP_STRIDE = 64;
inline constexpr size_t QVZ_MAP_SLOTS = size_t{1} << 20;
struct qvz_rec_map {
  std::vector<uint64_t> slots;
  uint64_t stride = QVZ_MAP_STRIDE;
};

// Reads the length words of a run of records through a window of the file: records that lie in
// one window cost one read between them, larger ones a read of their word each.
struct qvz_scan {
  uint8_t* buf = nullptr;  // the handle's window (NULL: the 4-byte word below)
  size_t size = 0;
  uint64_t at = 0;   // file offset of buf[0]
  size_t len = 0;    // bytes of the window that hold file data
  uint64_t prev = 0;  // the word asked for before (0: none)
  uint64_t last = 0;  // bytes between the two last words: the record just passed
  uint8_t word[4] = {};
};

// The open side file.
struct write_cache_info {
  os_file* file = nullptr;
  uint32_t entries = 0;  // entries written
  int swap = 0;
  uint32_t interval = 0;  // 0: no entries are written
};

using qvz_file_ptr = qv::os_file_ptr;

struct qvz_handle {
  // What the handle holds in memory for its opener (the index, the record map, the walk's window
  // and the block buffers), charged to the opener's account before it is allocated. Declared
  // first, so that it gives the memory back after everything it counts is gone.
  mem_hold held;
  qvz_file_ptr file;
  uint32_t flags = 0;
  int swap = 0;  // 0 little-endian ("QVZ0"), 1 big-endian ("QVZ1")
  pl_errp* errp = nullptr;
  std::string off_path;  // "<image>_off"
  qvz_file_open_fn open_fn = nullptr;  // NULL: the OS layer
  void* open_user = nullptr;

  bool opened_ro = false;
  bool read_only = false;  // sealed: takes no more blocks
  bool is_new = false;
  bool head_pending = false;
  bool cache_on = false;
  bool index_met = false;
  bool side_open = false;
  bool len_dirty = false;
  bool indexed = false;  // carries a trailing index (merged in this open or found at open)

  uint64_t wpos = 0;  // file offset of the next record
  uint64_t cur_foff = QVZ_HEAD_SIZE;  // sequential cursor: the record after the last one read
  uint64_t cur_loff = 0;
  uint64_t pos = 0;  // position for offset -1

  qvz_head head{};

  zcomp_ex zc{};
  bool zc_init = false;
  // The buffers of a block: block_len and 2 x block_len bytes, or for a handle opened read-only
  // no more than the file can fill (packed data no longer than the file, unpacked data no longer
  // than that can give).
  qv::heap_ptr<uint8_t> blk;   // blk_cap bytes: the cached block
  qv::heap_ptr<uint8_t> zbuf;  // zbuf_cap bytes: packed data
  uint32_t buf_len = 0;        // block_len the buffers were made for
  uint64_t blk_cap = 0;
  uint64_t zbuf_cap = 0;
  uint64_t ro_fsize = 0;  // a read-only handle's file size at open
  bool blk_valid = false;
  uint64_t blk_off = 0;
  uint64_t blk_len = 0;

  qvz_off_cache oc;
  qvz_rec_map rmap;
  qv::heap_ptr<uint8_t> scan_buf;  // QVZ_SCAN_WINDOW bytes once a walk needed it
  write_cache_info wci;

  ~qvz_handle();
};

// ---- Helpers shared by the files of the format ----

constexpr uint64_t qvz_round4(uint64_t n) {
  return (n + 3) & ~uint64_t{3};
}
// Bytes a record of zlen packed bytes occupies.
constexpr uint64_t qvz_rec_size(uint32_t zlen) {
  return 8 + qvz_round4(zlen);
}
// Index spacing for a header: off_blksize (0 taken as the default) rounded down to whole blocks;
// 0 when no block fits in it (the image then has no index).
uint32_t qvz_interval(const qvz_head& head);

// Header coding: 0, or -3 for an unknown magic (swap set from the magic).
int qvz_head_parse(const uint8_t* buf, qvz_head* head, int* swap);
void qvz_head_build(const qvz_head& head, int swap, uint8_t* buf);

// Opens a file of the image through the handle's opener (errp filled on failure when the opener
// is the caller's; errno set either way).
os_file* qvz_file_open(qvz_handle* h, const char* path, uint32_t flags);
// Fills the error record with the calling thread's OS error; -1.
int qvz_os_error(qvz_handle* h);
// Fills the error record with code and text (text may be NULL: the code's own message); -1.
int qvz_fail(qvz_handle* h, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Reads exactly len bytes at off: 1 when all came, 0 when none (end of file), -2 when fewer than
// len came, -1 on an OS error (errno set).
int qvz_read_at(os_file* f, void* buf, size_t len, uint64_t off);
// Writes exactly len bytes at off: 0, or -1 (errno set; ENOSPC for a short write).
int qvz_write_at(os_file* f, const void* buf, size_t len, uint64_t off);

// Codec and buffers for the current block_len; 0, or -1 with the error record filled (the
// opener's account refused the buffers, or no memory).
int qvz_pack_init(qvz_handle* h);

// Makes room for n items in v, growing it to at least twice its capacity (never past limit items)
// and charging what it adds to hold before it allocates: 0, or -1 when the charge is refused
// (errp filled when given) or memory is short. Appends up to the capacity then allocate nothing.
template <class T>
int qvz_room(mem_hold* hold, std::vector<T>* v, size_t n, size_t limit, pl_errp* errp) {
  const size_t cap = v->capacity();
  if (n <= cap) return 0;
  size_t want = cap > limit / 2 ? limit : cap * 2;
  if (want < n) want = n;
  const uint64_t add = uint64_t{want - cap} * sizeof(T);
  if (hold->grow(add, errp) != 0) return -1;
  if (!pl_border_void([&] { v->reserve(want); })) {
    hold->shrink(add);
    return -1;
  }
  return 0;
}
// Writes file_len into the header; 0 or -1.
int qvz_update_len(qvz_handle* h);

// ---- Offset cache (off_cache.cc) ----

// Sets the cache up for a read-only handle of a file of fsize bytes and loads the trailing index
// or the side file, as far as the file can hold their entries. 0, or -1 with the error record
// filled (a damaged trailing index).
int qvz_off_cache_enable(qvz_handle* h, uint64_t fsize);
// Empties the loaded entries (slot 0 stays).
void qvz_off_cache_reset(qvz_handle* h);
// Offers a {logical, file} pair seen while walking.
void qvz_off_cache_offer(qvz_handle* h, uint64_t loff, uint64_t foff);
// Nearest known slot at or below loff; false when none.
bool qvz_off_cache_lookup(qvz_handle* h, uint64_t loff, qvz_off_slot* out);
// Appends the entries (stored values) as the trailing index record, over an older index when
// there is one, and points the header at it; nothing for no entries. 0 or -1.
int qvz_off_cache_append(qvz_handle* h, const std::vector<uint64_t>& entries);

// ---- Record map and walks (rec_map.cc) ----

inline constexpr size_t QVZ_SCAN_WINDOW = 65536;

// Empties the map (slot 0, the first record at offset 64, stays known).
void qvz_map_reset(qvz_handle* h);
// Records that record rec begins at file offset foff (slots at multiples of the stride only).
void qvz_map_offer(qvz_handle* h, uint64_t rec, uint64_t foff);
// The nearest known record at or below rec above floor_rec: true with *at_rec and *foff, false
// when none lies above floor_rec.
bool qvz_map_lookup(const qvz_handle* h, uint64_t rec, uint64_t floor_rec, uint64_t* at_rec,
                    uint64_t* foff);
// A walk's reader over the handle's window (made on first use; without memory, one word a read).
qvz_scan qvz_scan_start(qvz_handle* h);
// The length word at foff: 1, 0 at the end of the file, -2 when fewer than 4 bytes are left, -1
// on an OS error (errno set). A walk asks for its words in rising order.
int qvz_scan_word(qvz_handle* h, qvz_scan* s, uint64_t foff, uint32_t* word);

// ---- Side file (woff_cache.cc) ----

// Opens the side file for appending entries; fresh starts an empty one. 0 or -1 (logged).
int write_cache_info_init(qvz_handle* h, bool fresh);
// Records the record's file offset when its block begins an index interval.
void write_cache_info_set(qvz_handle* h, uint64_t loff, uint64_t foff);
void write_cache_info_close(qvz_handle* h);
// Reads the side file (read-only), checks its GUID and appends its first entries, at most max,
// as stored values to entries, whose room is charged to hold. 0, or -1 (logged) when it cannot
// be opened, read or trusted, or the room is refused.
int write_cache_info_get(qvz_handle* h, std::vector<uint64_t>* entries, uint64_t max,
                         mem_hold* hold);

// ---- Records (qvz_inter.cc) ----

// The walk at open: checks that the record chain from {loff, foff} to end_foff agrees with the
// header's length, offering each pair to the offset cache. On return *records holds the whole
// records met and *last the file offset of the last one. 1 when the chain agrees, 0 when it does
// not (torn tail, a bad length word, or another block count), -1 on an OS error.
int qvz_chain_check(qvz_handle* h, uint64_t loff, uint64_t foff, uint64_t end_foff,
                    uint64_t* records, uint64_t* last);
// File offset of the record of a block-aligned logical offset; 0 when the walk met the end of
// the file, -1 with the error record filled.
int64_t qvz_locate(qvz_handle* h, uint64_t loff);
// The packed data of the block at a block-aligned offset into buf (cap bytes); a record longer
// than cap fails with the status too_big. The block's logical length, 0 at the end.
int64_t qvz_preadz_imp(qvz_handle* h, int64_t off, void* buf, size_t cap, uint32_t* zlen,
                       int too_big);
