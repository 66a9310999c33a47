// The streaming layer shared by the block digests (MD5, SHA-1, SHA-256, SHA-512, SM3): absorbing
// bytes through a partial block, the final padding, writing the state words out, the saved-state
// text of a context and the one-call sum. Each family keeps its own context layout and counters;
// what differs between them (block size, block function, word width, byte order, the length
// field) comes in as parameters, and the block function is a template argument so that it can
// still be inlined into the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libpal/hash/internal/bytes.h"
#include "libpal/hash/internal/digest_text.h"

namespace pl_hash {

// Absorbs len bytes at p into a context whose partial block already holds pos bytes (pos < B):
// the partial block is completed first, whole blocks then run straight from p, and the rest is
// kept in block. Returns the number of bytes the partial block holds afterwards.
template <size_t B, auto Blocks, typename Word>
inline size_t md_absorb(Word* state, uint8_t* block, size_t pos, const uint8_t* p, size_t len) {
  static_assert((B & (B - 1)) == 0, "block size is a power of two");
  if (len == 0) return pos;
  if (pos != 0) {
    const size_t take = B - pos;
    if (len < take) {
      std::memcpy(block + pos, p, len);
      return pos + len;
    }
    std::memcpy(block + pos, p, take);
    Blocks(state, block, 1);
    p += take;
    len -= take;
  }
  if (len >= B) {
    Blocks(state, p, len / B);
    p += len & ~(B - 1);
    len &= B - 1;
  }
  if (len > 0) std::memcpy(block, p, len);
  return len;
}

// Final padding of a B-byte-block digest whose partial block holds pos bytes: the 0x80 byte and
// zeros up to the length field, then the tail_len bytes of the length field, both through the
// family's own update so that its counters stay consistent.
template <size_t B, typename Ctx>
inline void md_pad(Ctx* ctx, void (*update)(Ctx*, const void*, size_t), size_t pos,
                   const uint8_t* tail, size_t tail_len) {
  static constexpr uint8_t kPad[B] = {0x80};
  const size_t room = B - tail_len;
  update(ctx, kPad, pos < room ? room - pos : B + room - pos);
  update(ctx, tail, tail_len);
}

// Joins and splits a 64-bit count kept as two 32-bit words.
inline uint64_t count_get(uint32_t lo, uint32_t hi) {
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
inline void count_set(uint32_t* lo, uint32_t* hi, uint64_t v) {
  *lo = static_cast<uint32_t>(v);
  *hi = static_cast<uint32_t>(v >> 32);
}

// Writes n state words to out in the given byte order (BigEndian false: little-endian).
template <bool BigEndian, typename Word>
inline void md_store_words(uint8_t* out, const Word* state, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if constexpr (sizeof(Word) == 8) {
      BigEndian ? pl_store_be64(out + 8 * i, state[i]) : pl_store_le64(out + 8 * i, state[i]);
    } else {
      BigEndian ? pl_store_be32(out + 4 * i, state[i]) : pl_store_le32(out + 4 * i, state[i]);
    }
  }
}

// The context described as its saved-state fields, in saved order.
template <typename Ctx>
using md_fields_fn = void (*)(Ctx* ctx, state_field (&f)[4]);

// Saved-state text of a context. 0; -1 when it does not fit (text left empty).
template <typename Ctx>
inline int md_get_ctx(const Ctx* ctx, md_fields_fn<Ctx> fields, char* text, size_t size) {
  state_field f[4];
  fields(const_cast<Ctx*>(ctx), f);
  return state_text_write(f, 4, text, size);
}

// Restores a saved-state text into ctx; valid (when given) checks the restored context as a
// whole. 0; -1 for a malformed text or a context valid refuses, with ctx unchanged.
template <typename Ctx>
inline int md_set_ctx(Ctx* ctx, md_fields_fn<Ctx> fields, const char* text,
                      bool (*valid)(const Ctx&) = nullptr) {
  Ctx tmp = *ctx;
  state_field f[4];
  fields(&tmp, f);
  if (state_text_read(text, f, 4) != 0) return -1;
  if (valid != nullptr && !valid(tmp)) return -1;
  *ctx = tmp;
  return 0;
}

// Digest of len bytes in one call through a family's init, update and final.
template <typename Ctx>
inline void md_sum(void (*init)(Ctx*), void (*update)(Ctx*, const void*, size_t),
                   void (*final)(Ctx*, uint8_t*), const void* data, size_t len, uint8_t* out) {
  Ctx ctx;
  init(&ctx);
  update(&ctx, data, len);
  final(&ctx, out);
}

}  // namespace pl_hash
