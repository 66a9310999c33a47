// The compressor table and the extended context with its reusable unpack buffer.
#include "libpack/zcomp.h"

#include <lz4.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"

namespace {

constexpr const char* kTag = "pack";

// ---- "none": copies --------------------------------------------------------------------------

int g_none_state;  // the copy codec keeps no state; its create hands out this address

void* none_create(const void*) {
  return &g_none_state;
}
void none_free(void*) {}

int none_copy(void*, const void* src, size_t len, void* dst, size_t cap) {
  if (len > cap || len > static_cast<size_t>(INT_MAX)) return -1;
  if (len > 0) std::memcpy(dst, src, len);
  return static_cast<int>(len);
}

// ---- "lz4": the LZ4 block format -----------------------------------------------------------

// The stream state comes from the system's heap so that the allocation hooks see it; LZ4 only
// needs it initialised and aligned like a pointer, which os_malloc gives.
void* lz4_create(const void*) {
  const int size = LZ4_sizeofState();
  void* mem = os_malloc(static_cast<size_t>(size));
  if (mem == nullptr) return nullptr;
  if (LZ4_initStream(mem, static_cast<size_t>(size)) == nullptr) {
    os_free(mem);
    return nullptr;
  }
  return mem;
}

void lz4_free(void* state) {
  os_free(state);
}

int clamp_cap(size_t cap) {
  return cap > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(cap);
}

int lz4_pack(void* state, const void* src, size_t len, void* dst, size_t cap) {
  if (len > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return -1;
  const int n =
      LZ4_compress_fast_extState(state, static_cast<const char*>(src), static_cast<char*>(dst),
                                 static_cast<int>(len), clamp_cap(cap), ZCOMP_LZ4_ACCEL);
  // LZ4 reports a destination too small as 0; every real packed block has at least one byte.
  return n > 0 ? n : -1;
}

int lz4_unpack(void*, const void* src, size_t len, void* dst, size_t cap) {
  if (len > static_cast<size_t>(INT_MAX)) return -1;
  const int n = LZ4_decompress_safe(static_cast<const char*>(src), static_cast<char*>(dst),
                                    static_cast<int>(len), clamp_cap(cap));
  return n >= 0 ? n : -1;
}

// The lookup by name walks the table in this order.
constexpr zcomp_codec kCodecs[] = {
    {.name = "none",
     .id = ZCOMP_ID_NONE,
     .create = none_create,
     .free = none_free,
     .pack = none_copy,
     .unpack = none_copy,
     .expand = 1},
    {.name = "lz4",
     .id = ZCOMP_ID_LZ4,
     .create = lz4_create,
     .free = lz4_free,
     .pack = lz4_pack,
     .unpack = lz4_unpack,
     // A sequence costs its token and offset (3 bytes) for at most 19 bytes of match, each
     // extension byte of a match length adds at most 255, and a literal costs its own byte.
     .expand = 255},
};

}  // namespace

int zcomp_init() {
  return 0;
}

int zcomp_bound(size_t len) {
  if (len > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return 0;
  return LZ4_compressBound(static_cast<int>(len));
}

uint64_t zcomp_unpack_max(int id, uint64_t len) {
  const zcomp_codec* c = zcomp_codec_by_id(id);
  if (c == nullptr) return 0;
  return len > UINT64_MAX / c->expand ? UINT64_MAX : len * c->expand;
}

const zcomp_codec* zcomp_codec_by_name(const char* name) {
  if (name == nullptr) return nullptr;
  for (const zcomp_codec& c : kCodecs) {
    if (std::strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

const zcomp_codec* zcomp_codec_by_id(int id) {
  for (const zcomp_codec& c : kCodecs) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

zcomp_ctx* zcomp_open(const zcomp_codec* codec, const void* param) {
  if (codec == nullptr) return nullptr;
  auto* zc = static_cast<zcomp_ctx*>(os_malloc(sizeof(zcomp_ctx)));
  if (zc == nullptr) return nullptr;
  zc->codec = codec;
  zc->state = codec->create(param);
  if (zc->state == nullptr) {
    os_free(zc);
    return nullptr;
  }
  return zc;
}

zcomp_ctx* zcomp_open_name(const char* name, const void* param) {
  return zcomp_open(zcomp_codec_by_name(name), param);
}

zcomp_ctx* zcomp_open_id(int id, const void* param) {
  return zcomp_open(zcomp_codec_by_id(id), param);
}

zcomp_ctx* zcomp_open_name0(const char* name) {
  return zcomp_open_name(name, nullptr);
}
zcomp_ctx* zcomp_open_id0(int id) {
  return zcomp_open_id(id, nullptr);
}

void zcomp_close(zcomp_ctx* zc) {
  if (zc == nullptr) return;
  zc->codec->free(zc->state);
  os_free(zc);
}

int zcomp_id(const zcomp_ctx* zc) {
  return zc->codec->id;
}

int zcomp_pack(zcomp_ctx* zc, const void* src, size_t len, void* dst, size_t cap) {
  return zc->codec->pack(zc->state, src, len, dst, cap);
}

int zcomp_unpack(zcomp_ctx* zc, const void* src, size_t len, void* dst, size_t cap) {
  return zc->codec->unpack(zc->state, src, len, dst, cap);
}

// ---- Extended context -----------------------------------------------------------------------

int zcomp_open_ex(zcomp_ex* ex) {
  zcomp_close(ex->zc);
  ex->zc = nullptr;
  // The name field need not hold a zero byte: it is read up to its size.
  const std::string_view name(ex->name, os_strnlen(ex->name, sizeof(ex->name)));
  const zcomp_codec* codec = nullptr;
  if (!name.empty()) {
    for (const zcomp_codec& c : kCodecs) {
      if (name == c.name) {
        codec = &c;
        break;
      }
    }
  } else {
    codec = zcomp_codec_by_id(ex->id);
  }
  ex->zc = zcomp_open(codec, ex->param);
  ex->reserved = 0;
  if (ex->zc == nullptr) return -1;
  ex->id = codec->id;
  return 0;
}

int zcomp_close_ex(zcomp_ex* ex) {
  zcomp_close(ex->zc);
  ex->zc = nullptr;
  os_free_align(ex->buf);
  ex->buf = nullptr;
  ex->buf_size = 0;
  return 0;
}

void zcomp_trim_ex(zcomp_ex* ex, uint64_t keep) {
  if (ex->buf == nullptr || ex->buf_size <= keep) return;
  os_free_align(ex->buf);
  ex->buf = nullptr;
  ex->buf_size = 0;
}

int sdcomp_pack(zcomp_ex* ex, const void* src, size_t len, void* dst, size_t cap) {
  return ex->zc != nullptr ? zcomp_pack(ex->zc, src, len, dst, cap) : -1;
}

// The head of a literal-only LZ4 block: the token (literal length in the high nibble, 15 meaning
// "more bytes follow") and the length's extension bytes; the last sequence of a block has no
// match part.
size_t zcomp_lz4_literal_head_len(size_t len) { return 1 + (len >= 15 ? (len - 15) / 255 + 1 : 0); }

namespace {

size_t lz4_literal_head_len(size_t len) { return zcomp_lz4_literal_head_len(len); }

void lz4_literal_head(uint8_t* p, size_t len) {
  *p++ = static_cast<uint8_t>((len >= 15 ? 15 : len) << 4);
  if (len >= 15) {
    size_t rest = len - 15;
    for (; rest >= 255; rest -= 255) *p++ = 255;
    *p = static_cast<uint8_t>(rest);
  }
}

}  // namespace

int zcomp_lz4_literal_block(const void* src, size_t len, void* dst, size_t cap) {
  if (len > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return -1;
  const size_t head = lz4_literal_head_len(len);
  const size_t total = head + len;
  if (total > cap || total > static_cast<size_t>(INT_MAX)) return -1;
  lz4_literal_head(static_cast<uint8_t*>(dst), len);
  if (len > 0) std::memcpy(static_cast<uint8_t*>(dst) + head, src, len);
  return static_cast<int>(total);
}

bool zcomp_lz4_is_literal_head(const uint8_t* p, size_t n, size_t len) {
  if (n != lz4_literal_head_len(len) || len > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return false;
  if (p[0] != static_cast<uint8_t>((len >= 15 ? 15 : len) << 4)) return false;
  // Then the extension bytes: a run of 255 and the rest.
  for (size_t i = 1; i + 1 < n; ++i) {
    if (p[i] != 255) return false;
  }
  return len < 15 || p[n - 1] == static_cast<uint8_t>((len - 15) % 255);
}

int sdcomp_stream_plain_head(const zcomp_ex* ex, size_t len) {
  if (ex->zc == nullptr) return -1;
  const int id = ex->zc->codec->id;
  if (id == ZCOMP_ID_NONE) return 0;
  if (id != ZCOMP_ID_LZ4 || ex->reserved == 0 || ex->reserved >= ZCOMP_LITERAL_PROBE ||
      len > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
    return -1;
  }
  return static_cast<int>(lz4_literal_head_len(len));
}

int sdcomp_stream_plain_end(zcomp_ex* ex, void* dst, size_t len, size_t got) {
  if (ex->zc->codec->id == ZCOMP_ID_NONE) return static_cast<int>(got);
  auto* p = static_cast<uint8_t*>(dst);
  const size_t head = lz4_literal_head_len(len), head_got = lz4_literal_head_len(got);
  if (head_got != head && got > 0) std::memmove(p + head_got, p + head, got);
  lz4_literal_head(p, got);
  ex->reserved++;
  return static_cast<int>(head_got + got);
}

int sdcomp_pack_stream(zcomp_ex* ex, const void* src, size_t len, void* dst, size_t cap) {
  if (ex->zc == nullptr) return -1;
  if (ex->zc->codec->id != ZCOMP_ID_LZ4) return zcomp_pack(ex->zc, src, len, dst, cap);
  // reserved: 0 while blocks compress; else 1 + the blocks written literal-only since the last
  // probe.
  if (ex->reserved != 0) {
    if (ex->reserved < ZCOMP_LITERAL_PROBE) {
      const int n = zcomp_lz4_literal_block(src, len, dst, cap);
      if (n >= 0) ex->reserved++;
      return n;
    }
    // The probe: the block's first ZCOMP_PROBE_SAMPLE bytes tell whether the data compresses
    // now; only then is the whole block packed.
    const size_t sample = len < ZCOMP_PROBE_SAMPLE ? len : ZCOMP_PROBE_SAMPLE;
    const int s = zcomp_pack(ex->zc, src, sample, dst, cap);
    if (sample > 0 && s >= 0 && static_cast<size_t>(s) >= sample) {
      const int n = zcomp_lz4_literal_block(src, len, dst, cap);
      if (n >= 0) ex->reserved = 1;
      return n;
    }
  }
  const int n = zcomp_pack(ex->zc, src, len, dst, cap);
  if (n >= 0) ex->reserved = static_cast<size_t>(n) >= len && len > 0 ? 1 : 0;
  return n;
}

int sdcomp_unpack(zcomp_ex* ex, const void* src, size_t len, void* dst, size_t cap) {
  return ex->zc != nullptr ? zcomp_unpack(ex->zc, src, len, dst, cap) : -1;
}

void* zcomp_alloc_align_pagesize(zcomp_ex* ex, size_t len) {
  const int32_t page = mem_pagesize();
  if (page <= 1) {
    LOGW(kTag, "align must >=2\n");
    return nullptr;
  }
  if (ex->buf != nullptr && ex->buf_size >= len) {
    static_cast<uint8_t*>(ex->buf)[0] = 0;
    return ex->buf;
  }
  os_free_align(ex->buf);
  ex->buf = nullptr;
  ex->buf_size = 0;
  // At least one byte, so that the first byte always exists to be cleared.
  void* p = os_malloc_align(len > 0 ? len : 1, static_cast<size_t>(page));
  if (p == nullptr) return nullptr;
  static_cast<uint8_t*>(p)[0] = 0;
  ex->buf = p;
  ex->buf_size = len;
  return p;
}

int zcomp_unpack2_ex(zcomp_ex* ex, const void* src, size_t len, void** out, size_t expected) {
  if (ex->zc == nullptr) return -1;
  void* dst = zcomp_alloc_align_pagesize(ex, expected);
  if (dst == nullptr) return -1;
  if (out != nullptr) *out = dst;
  const int n = zcomp_unpack(ex->zc, src, len, dst, expected);
  return n >= 0 && static_cast<size_t>(n) == expected ? 0 : -1;
}
