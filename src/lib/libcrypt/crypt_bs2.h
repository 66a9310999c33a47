// The sector cipher of encrypted block devices: AES-256 in XTS mode over 512-byte data units,
// the unit number being the unit's absolute byte offset on the device divided by 512. One
// context per encrypted device holds the key schedules; buffers longer than 64 KiB are split in
// whole units over the process's one worker pool ("cipher_thread_pool", one worker per
// processor, started with the first context and shared by all of them).
//
// The AES block step is the processor's own (AES-NI on x86-64, the in-core AES of POWER8 and
// later, both detected at run time) and mbed TLS's AES elsewhere.
//
// The key rule of "aes": one 256-bit key, the first 32 bytes of the key buffer (a shorter key is
// padded with zero bytes), serves as both the data key and the tweak key, so each unit is
// XTS-AES-256 of IEEE 1619 with key K||K and tweak = the unit number as a little-endian u64
// followed by eight zero bytes.
//
// Thread safety: the schedules are read-only once set, so any number of threads may run calls
// that stay on the calling thread (64 KiB and less); a context's calls that use the pool take
// turns on its task slots, and each waits for its own slices only.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_vector;
struct thread_pool;
struct cipher_bs_ctx;
struct aes_key_block;

inline constexpr int32_t CIPHER_KIND_AES = 1;
inline constexpr size_t CIPHER_BS_UNIT = 512;          // bytes per data unit
inline constexpr size_t CIPHER_BS_POOL_MIN = 0x10000;  // longer buffers go to the pool
inline constexpr int CIPHER_BS_WAIT_MS = 120000;       // the pool wait; past it the process ends
inline constexpr size_t CIPHER_BS_KEY_BUF = 64;        // the key buffer handed to set_key

// One slice of a buffer being transformed by a worker.
struct cipher_bs_task {
  int64_t offset;     // absolute device byte offset of the slice
  uint8_t* data;      // the slice, transformed in place (or written from src)
  int64_t len;
  cipher_bs_ctx* ctx;
  const uint8_t* src;  // NULL: in place; else the plain text that data receives enciphered
  void (*fn)(void* task);  // the call's task (cipher_bs_encrypt_task or _decrypt_task)
};

// A worker task: transforms one slice.
using cipher_bs_task_fn = void (*)(void* task);

struct cipher_bs_ctx {
  int32_t kind;             // CIPHER_KIND_AES
  aes_key_block* keys;      // the encryption and decryption schedules; wiped at free
  int32_t workers;          // slices a pooled call is cut into (the processors by default)
  cipher_bs_task* tasks;    // one slot per slice
  thread_pool* pool;        // the process's "cipher_thread_pool" (not the context's own)
  void* pool_lock;          // one pooled call at a time, and the wait for its slices
};

// New vector holding "aes" (free with str_vector_free), or NULL.
str_vector* cipher_bs_list();
// Context for the algorithm name (exactly "aes"), cutting pooled calls into one slice per
// processor; NULL for any other name or when the process's pool cannot start ("thread_pool_init
// failed\n" at error level). Set the key before use. Free with cipher_bs_free.
cipher_bs_ctx* cipher_bs_open(const char* alg);
// Sets the schedules from the first 32 bytes of the 64-byte key buffer, then wipes the whole
// buffer. 0; -1 for a context of an unknown kind (the buffer is wiped all the same).
[[nodiscard]] int cipher_bs_set_key(cipher_bs_ctx* ctx, uint8_t key[CIPHER_BS_KEY_BUF]);
// Decodes the "key" text (hexadecimal) into the zeroed 64-byte buffer: the number of key bytes, or
// -1 for an absent or empty text, an odd length, a non-hex digit or more than 64 bytes (nothing
// of the key is logged). A key of other than 32 bytes is used by the "aes" rule (padded with zero
// bytes, or cut after 32) and logs a warning.
int64_t cipher_bs_key_from_hex(const char* hex, uint8_t key[CIPHER_BS_KEY_BUF]);

// Transform len bytes in place; offset is the absolute device byte offset of buf[0] (a multiple
// of 512 for the units to line up). Up to 64 KiB on the calling thread, longer buffers over the
// pool. Blocks past the last whole 16-byte block are left as they are.
void cipher_bs_encrypt(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, int64_t len);
void cipher_bs_decrypt(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, int64_t len);
// Enciphers len bytes of src into dst (not overlapping), as cipher_bs_encrypt would in place: the
// caller's plain text stays as it was.
void cipher_bs_encrypt_to(cipher_bs_ctx* ctx, int64_t offset, const uint8_t* src, uint8_t* dst,
                          int64_t len);
// Spreads len bytes over the pool in whole 512-byte units (each of the context's slices gets
// units / slices units, the last one the rest), runs task (cipher_bs_encrypt_task or
// cipher_bs_decrypt_task) on every slice and waits until its slices are done, at most 120000 ms;
// past that "thread_pool_wait_idle ret=%d" is logged at critical level, which ends the process,
// since workers may still be writing the buffer. Requests reach at most 0x8000000 bytes, far inside that bound. A slice that cannot
// be posted runs on the calling thread.
void cipher_bs(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, int64_t len,
               cipher_bs_task_fn task);
void cipher_bs_encrypt_task(void* task);
void cipher_bs_decrypt_task(void* task);
// Wipes and frees the schedules and frees the context (the process's pool stays). NULL is
// ignored.
void cipher_bs_free(cipher_bs_ctx* ctx);

// XTS over the whole 16-byte blocks of buf, in place: first_unit is the data unit of buf[0] and
// first_block its block position within that unit (0-31). data_keys encrypt or decrypt the
// blocks, tweak_keys encrypt the tweaks; kind must be CIPHER_KIND_AES (else nothing happens).
void cipher_xts_encrypt(uint8_t* buf, int64_t len, uint64_t first_unit, uint32_t first_block,
                        const aes_key_block* data_keys, const aes_key_block* tweak_keys,
                        int32_t kind);
void cipher_xts_decrypt(uint8_t* buf, int64_t len, uint64_t first_unit, uint32_t first_block,
                        const aes_key_block* data_keys, const aes_key_block* tweak_keys,
                        int32_t kind);
