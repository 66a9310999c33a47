// The compressed image format "qvz": a disk image as a chain of independently packed blocks of
// one logical size, appended strictly at the tail, so that a client can stream a disk into an
// image and any block can be read back at random later. Blocks go through the compressor table
// (the image's pack type is the codec id: 1 "lz4", 0 "none"). Two indexes speed up random reads:
// the side file "<image>_off" that the writer fills while it appends, and the same entries
// appended to the image as its last record once the side file is merged. The byte layout is in
// doc/formats/qvz.md.
//
// Images are written little-endian ("QVZ0") and read and extended in either byte order ("QVZ1"
// is big-endian). A handle is used by one thread at a time.
//
// Results: a count or 0 on success, -1 (or a negative count) on failure with the status code and
// text in the error record given at open, unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_account;
struct os_file;
struct pl_errp;
struct qvz_handle;

// Opens a file of an image (the image and its side file) on the caller's behalf: the block
// driver passes the service's confined open here. NULL with errp filled.
using qvz_file_open_fn = os_file* (*)(void* user, const char* path, uint32_t flags,
                                      pl_errp* errp);

// Header values.
inline constexpr uint32_t QVZ_HEAD_SIZE = 64;
inline constexpr uint32_t QVZ_BLOCK_LEN_MAX = 0x8000000;  // block_len stays below this
inline constexpr uint32_t QVZ_OFF_BLKSIZE_DEF = 0x8000000;
inline constexpr uint32_t QVZ_INDEX_BIT = 0x80000000u;    // length word of the trailing index
// Device kinds reported to the block layer.
inline constexpr int QVZ_KIND_SEALED = 5;
inline constexpr int QVZ_KIND_GROWING = 2;

// Opens or creates an image (open flags `os_pf_flags`). A write request opens the file
// read-write (WO and APPEND taken out); its side file is started afresh unless APPEND was given.
// An empty file is a new image: nothing is written before the first block. A writable open of an
// image whose record chain disagrees with its header (an image not closed after a crash), or of
// an image that carries its trailing index, is refused. NULL on failure with errp filled.
//
// What a handle holds in memory grows with what the file holds, never with what its header
// declares: the index of a read-only handle has a slot only for records the file has room for
// (it is filled as far as the trailing index, the side file or the record walks tell), and its
// block buffers hold no more than the file's packed data can give.
qvz_handle* qvz_open(const char* path, uint32_t flags, pl_errp* errp);
// The same with the files opened through fn (with user), or the OS layer when fn is NULL, and
// what the handle holds in memory charged to mem (libpal/memory/mem_budget.h; NULL: nobody's):
// a refused charge leaves an index or the record map as far as it got (blocks are then found by
// walking) and fails a read that needs the block buffers with the ledger's status.
qvz_handle* qvz_open2(const char* path, uint32_t flags, pl_errp* errp, qvz_file_open_fn fn,
                      void* user, mem_account* mem);
// Writes a changed length into the header (handles opened for writing), closes the side file
// and the image, frees the handle. 0; NULL is ignored.
int qvz_close(qvz_handle* h);

// Reads len bytes at the logical offset (-1: the position); the count, 0 at or past the end.
// The position advances by the count.
int64_t qvz_pread(qvz_handle* h, int64_t off, void* buf, size_t len);
// Unpacks the block at a block-aligned logical offset into buf (len bytes of room); its logical
// length, 0 at the end.
int64_t qvz_pread_block(qvz_handle* h, int64_t off, void* buf, size_t len);
// The packed data of the block at a block-aligned offset (-1: after the last one read) into buf,
// which holds 2 x len bytes; *zlen gets the packed length. The block's logical length, 0 at the
// end. With qvz_pwritez this moves blocks between images without unpacking them.
int64_t qvz_preadz(qvz_handle* h, int64_t off, void* buf, size_t len, uint32_t* zlen);
// Packs one block of len bytes (at most block_len) and appends it; off must be -1 or the
// image's length ("Only supports tail write data", -2). A block shorter than block_len seals the
// image. len.
int64_t qvz_pwrite(qvz_handle* h, int64_t off, const void* data, size_t len);
// Appends one block packed elsewhere with the image's codec (zlen bytes for len logical bytes);
// zlen 0 means the data are not packed and qvz_pwrite takes over. len.
int64_t qvz_pwritez(qvz_handle* h, int64_t off, const void* data, size_t len, uint32_t zlen);

// The logical length (logs "file_len=%lld\n").
int64_t qvz_size(qvz_handle* h);
// Only length 0 is supported (-12 otherwise): the file is emptied and the next write starts a
// fresh image. 1 on success, 0 on failure.
int qvz_truncate(qvz_handle* h, int64_t len);
// Flushes the image file; a sealed image returns 1 at once. 1 on success, 0 on failure.
int qvz_sync(qvz_handle* h);
// Sets the position; on a handle not opened read-only an offset past the length is -2.
int qvz_set_offset(qvz_handle* h, int64_t off);
int64_t qvz_get_offset(qvz_handle* h);
// QVZ_KIND_SEALED when the image takes no more blocks, else QVZ_KIND_GROWING.
int qvz_get_kind(qvz_handle* h);

// Header accessors. The setters work only while nothing has been written to a new image (a
// setter asked for the value already in force is accepted at any time): a change later would
// make the blocks already written unreadable. qvz_set_block_len takes only values from 1 to
// QVZ_BLOCK_LEN_MAX - 1 (else "len=%u error: max=%u\n"). 0 or -1.
int qvz_is_new(qvz_handle* h);
uint32_t qvz_get_pack_type(qvz_handle* h);
int qvz_set_pack_type(qvz_handle* h, uint32_t type);
uint32_t qvz_get_block_len(qvz_handle* h);
int qvz_set_block_len(qvz_handle* h, uint32_t len);
uint32_t qvz_get_sector_size(qvz_handle* h);
int qvz_set_sector_size(qvz_handle* h, uint32_t size);

// Merges the side file into the image as its trailing index and deletes the side file once the
// merge succeeded; an image with an index takes no more blocks. 0 or -1 (-1 also without a side
// file).
int qvz_woff_cache_write_to_file(qvz_handle* h);

// Maintenance of the index (not used by the block driver); 0 or -1 unless said otherwise.
// Compares the trailing index with the offset cache of a read-only handle.
int qvz_off_cache_verify(qvz_handle* h);
// Appends the filled slots of the offset cache as the trailing index.
int qvz_off_cache_write(qvz_handle* h);
// Reads the block of every filled slot once; the count of blocks read, or -1.
int qvz_off_cache_test(qvz_handle* h);
// Removes the trailing index: the header's index offset becomes 0 and the file is cut there.
int qvz_off_cache_fix_del(qvz_handle* h);
