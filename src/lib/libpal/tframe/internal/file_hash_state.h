// The digest state of a hashing job and its texts: the running digests and the per-block
// accumulators of the job's algorithms, one block hashed into them, the saved-state lines they are
// written to and restored from, the per-block lines of a chunk and the results. Algorithms go in
// one order everywhere: crc32c, md5, sha1, sha256, sha512, sm3, xxh3, then pmd5, psha1, psha256,
// psha512, psm3, pxxh3.
//
// Thread safety: one thread at a time, except that pool tasks may hash blocks of one chunk into
// the per-block accumulators together (they lock inside) when the job has no running digest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verror.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"
#include "libpal/tframe/file_hash.h"

struct mem_add;

// The running digests: they need the blocks in order, so a job with any of them has no pool mode.
inline constexpr uint32_t FILE_HASH_RUNNING = FILE_HASH_CRC32C | FILE_HASH_MD5 | FILE_HASH_SHA1 |
                                              FILE_HASH_SHA256 | FILE_HASH_SHA512 | FILE_HASH_SM3 |
                                              FILE_HASH_XXH3;
inline constexpr int FILE_HASH_PER_BLOCK = 6;

// Zeroed: nothing set up. Only the algorithms of flags are used.
struct file_hash_state {
  uint32_t flags;
  uint32_t crc32c;
  pl_md5_ctx md5;
  pl_sha1_ctx sha1;
  pl_sha256_ctx sha256;
  pl_sha512_ctx sha512;
  pl_sm3_ctx sm3;
  pl_xxh3_128_ctx* xxh3;
  mem_add* padd[FILE_HASH_PER_BLOCK];  // pmd5 ... pxxh3, NULL when not in the job
};

// Sets the digests up from saved lines (NULL: none): each running digest restored from its line or
// started afresh, and the per-block accumulators made with room for records per chunk and their
// column sums restored. 0, or a status code with errp filled: -2 "saved state does not restore",
// -8 without memory.
[[nodiscard]] int file_hash_state_start(file_hash_state* s, uint64_t records, const char* saved,
                                        pl_errp* errp);
// The bytes file_hash_state_start(s, records, ...) allocates for a job of flags: its per-block
// accumulators with their records.
uint64_t file_hash_state_cost(uint32_t flags, uint64_t records);
// Restores every algorithm from saved lines, the per-block sums after a reset. 0, or -1 at the
// first that does not restore.
[[nodiscard]] int file_hash_state_restore(file_hash_state* s, const char* saved);
// Frees what file_hash_state_start made; the state is then as zeroed but for flags.
void file_hash_state_free(file_hash_state* s);

// One block into every algorithm; idx is the block's number within the chunk.
void file_hash_state_update(file_hash_state* s, const uint8_t* data, size_t len, uint64_t idx);
// Forgets the per-block records of the chunk (the column sums stay).
void file_hash_state_drop_records(file_hash_state* s);

// The saved-state lines, as file_hash_get_ctx writes them. 0; -1 with an empty text.
[[nodiscard]] int file_hash_state_text(const file_hash_state* s, char* text, size_t size);
// The per-block lines of the chunk, as file_hash_get_blocks writes them, the records kept.
// 0; -1 with an empty text.
[[nodiscard]] int file_hash_state_blocks(const file_hash_state* s, char* text, size_t size);
// The result of the first algorithm of bit in the job, as file_hash_result gives it.
[[nodiscard]] int64_t file_hash_state_result(file_hash_state* s, uint32_t bit, uint8_t* out,
                                             size_t size);
