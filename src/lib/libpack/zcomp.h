// The compressor table: named codecs that pack and unpack whole buffers in one call each. The
// service and the client pack bulk data (read and write payloads, listings) with them, and the
// compressed image format packs its blocks through the same table. Two codecs: "none" (0), which
// copies, and "lz4" (1), the LZ4 block format packed at acceleration 17.
//
// A compressor and an extended context belong to one thread at a time; the table is read-only.
#pragma once

#include <cstddef>
#include <cstdint>

// One codec of the table.
struct zcomp_codec {
  const char* name;
  int id;
  // New codec state from the creation parameters (may be NULL), or NULL.
  void* (*create)(const void* param);
  void (*free)(void* state);
  // Packed length, or a negative value (input too long, destination too small).
  int (*pack)(void* state, const void* src, size_t len, void* dst, size_t cap);
  // Unpacked length, or a negative value (damaged input, destination too small).
  int (*unpack)(void* state, const void* src, size_t len, void* dst, size_t cap);
  // Most bytes one packed byte can unpack to: a reader sizes what packed data of a known length
  // may become before it unpacks it.
  uint32_t expand;
};

// An open compressor (heap; zcomp_close frees it).
struct zcomp_ctx {
  const zcomp_codec* codec;
  void* state;
};

// Extended context, embedded in its owner and zero-filled before first use: an open compressor
// chosen by name or number, and a reusable page-aligned buffer for unpacking.
struct zcomp_ex {
  zcomp_ctx* zc;      // NULL while closed
  void* buf;          // page-aligned; only grows; freed by zcomp_close_ex
  uint64_t buf_size;  // bytes in buf
  uint32_t reserved;  // sdcomp_pack_stream's state
  int32_t id;         // codec number; used when name is empty
  char name[16];      // codec name; empty means that id chooses
  uint8_t param[16];  // handed to the codec's create
};

inline constexpr int ZCOMP_ID_NONE = 0;
inline constexpr int ZCOMP_ID_LZ4 = 1;
// LZ4 trades ratio for speed at this acceleration.
inline constexpr int ZCOMP_LZ4_ACCEL = 17;

// Does nothing; 0.
[[nodiscard]] int zcomp_init();
// Largest packed size of an input of len bytes (LZ4's own bound: len + len / 255 + 16), or 0 for
// inputs above 0x7E000000 bytes, which no codec packs.
int zcomp_bound(size_t len);

// Most bytes len packed bytes of the codec numbered id can unpack to (the codec's expand times
// len); 0 for a codec not in the table.
uint64_t zcomp_unpack_max(int id, uint64_t len);

// The codec table, and lookups by exact name and by number; NULL when not in the table.
const zcomp_codec* zcomp_codec_by_name(const char* name);
const zcomp_codec* zcomp_codec_by_id(int id);

// Opens a compressor on the codec with the creation parameters (may be NULL); NULL when the
// allocation or the codec's create fails. Closed with zcomp_close.
zcomp_ctx* zcomp_open(const zcomp_codec* codec, const void* param);
// The same for the codec of that exact name or number; NULL for one not in the table.
zcomp_ctx* zcomp_open_name(const char* name, const void* param);
zcomp_ctx* zcomp_open_id(int id, const void* param);
zcomp_ctx* zcomp_open_name0(const char* name);
zcomp_ctx* zcomp_open_id0(int id);
// Frees the codec state, then the compressor; NULL is ignored.
void zcomp_close(zcomp_ctx* zc);
// Codec number of an open compressor.
int zcomp_id(const zcomp_ctx* zc);
// Packs or unpacks len bytes of src into dst (cap bytes); the produced length, or a negative
// value.
int zcomp_pack(zcomp_ctx* zc, const void* src, size_t len, void* dst, size_t cap);
int zcomp_unpack(zcomp_ctx* zc, const void* src, size_t len, void* dst, size_t cap);

// Closes what is open, then opens the codec named in ex->name, or when that is empty the codec
// numbered ex->id, with ex->param; stores the codec's number in ex->id. 0, or -1 when no codec
// matches or it cannot be opened.
[[nodiscard]] int zcomp_open_ex(zcomp_ex* ex);
// Closes the compressor and frees the buffer; 0.
int zcomp_close_ex(zcomp_ex* ex);
// Frees the context's buffer when it holds more than keep bytes (the next use allocates again);
// the compressor stays open.
void zcomp_trim_ex(zcomp_ex* ex, uint64_t keep);
// Pack or unpack with the context's open compressor; -1 when none is open.
int sdcomp_pack(zcomp_ex* ex, const void* src, size_t len, void* dst, size_t cap);
// sdcomp_pack for the successive blocks of one transfer (read replies, write requests). With the
// LZ4 codec, once a block came out no smaller than it went in, the next blocks are written as
// literal-only LZ4 blocks (one run of literals: valid LZ4 for every reader, no match search);
// every ZCOMP_LITERAL_PROBE-th is a probe: its first ZCOMP_PROBE_SAMPLE bytes are packed to see
// whether the data compresses now, and only then is the whole block packed (and the blocks after
// it, while they shrink). The context's 32-bit word (reserved) holds that state; zero-filling
// starts it afresh.
int sdcomp_pack_stream(zcomp_ex* ex, const void* src, size_t len, void* dst, size_t cap);
inline constexpr uint32_t ZCOMP_LITERAL_PROBE = 8;
inline constexpr size_t ZCOMP_PROBE_SAMPLE = 64 * 1024;
// A literal-only LZ4 block of len bytes of src into dst (cap bytes): its length, or -1 when it
// does not fit or len is above the LZ4 input limit.
int zcomp_lz4_literal_block(const void* src, size_t len, void* dst, size_t cap);
// The head of a literal-only LZ4 block of len bytes: its length (the token and the length's
// extension bytes), and whether the n bytes at p are exactly that head.
size_t zcomp_lz4_literal_head_len(size_t len);
bool zcomp_lz4_is_literal_head(const uint8_t* p, size_t n, size_t len);
// Blocks of a stream that go out as they are: when sdcomp_pack_stream would send the stream's
// next block of len bytes unpacked (the codec "none", or a literal-only LZ4 block), the number
// of bytes its packed form keeps before them (0, or the literal block's head); -1 when the next
// block is packed, or len is above the LZ4 input limit. The caller may then put the block's
// bytes at that offset of its destination itself, without a copy, and end the block with
// sdcomp_stream_plain_end.
int sdcomp_stream_plain_head(const zcomp_ex* ex, size_t len);
// Ends such a block in dst: got bytes (at most the len given to sdcomp_stream_plain_head) lie at
// dst + the head it gave. Writes the head of a block of got bytes (moving the bytes nearer when
// that head is shorter) and advances the stream as sdcomp_pack_stream does. The packed length.
int sdcomp_stream_plain_end(zcomp_ex* ex, void* dst, size_t len, size_t got);
int sdcomp_unpack(zcomp_ex* ex, const void* src, size_t len, void* dst, size_t cap);
// The context's buffer grown to at least len bytes (page-aligned), its first byte set to 0; NULL
// when it cannot be allocated (the context then holds no buffer).
void* zcomp_alloc_align_pagesize(zcomp_ex* ex, size_t len);
// Unpacks into the context's buffer, grown to expected bytes, and hands it out through *out
// (the buffer stays with the context). 0 only when exactly expected bytes came out, else -1.
[[nodiscard]] int zcomp_unpack2_ex(zcomp_ex* ex, const void* src, size_t len, void** out,
                                   size_t expected);
