// Whole-file digests as short texts: what directory listings print per entry (content and
// extended-attribute values) and what a caller compares. Algorithms: "crc32c" and "crc32c_s"
// (CRC-32C from 0, "%08x"), "md5" and "xxh3" (XXH3-128, canonical bytes), both as 32 lowercase
// hex digits. A failure to open or read writes "E=<status>" in place of a digest.
//
// Thread safety: a record is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/memory/mem_buf.h"

struct mfile_hash {
  mem_buf buf;      // attribute values and mfile_hash_buf input
  uint32_t algo;    // 0 crc32c, 1 crc32c_s, 2 md5, 3 xxh3
  int64_t limit;    // larger files and values get no digest
};

// New record, or NULL ("invalid algo=[%s]" at error level for an unknown name; NULL on no memory).
mfile_hash* mfile_hash_init(const char* algo, int64_t limit);
void mfile_hash_free(mfile_hash* h);
// Digest text of the record's buffer. 0; -1 for an empty buffer or an unknown algorithm.
[[nodiscard]] int mfile_hash_buf(mfile_hash* h, char* text, size_t size);
// Digest text of the first file_size bytes of path, read in pieces. Text left unchanged when the
// file is above the limit or reads as empty; "E=%d" when it cannot be opened or a read fails.
void mfile_hash_file(mfile_hash* h, const char* path, int64_t file_size, char* text, size_t size);
// The same for the entry name of the directory open as dir_fd, opened relative to it: a link at
// the name is never followed ("E=%d" with the status of ELOOP), and anything but a regular file
// found there gets no digest (text unchanged). stop (NULL: none) is read before each piece: once
// it is non-zero the digest is given up and the text left unchanged, so that a walk being
// stopped does not first read the rest of a large file.
void mfile_hash_file_at(mfile_hash* h, int dir_fd, const char* name, int64_t file_size, char* text,
                        size_t size, const std::atomic<int32_t>* stop = nullptr);
// The same for an extended attribute's value, read through fd (any descriptor of the file, one
// open with O_PATH included: os_fd_getxattr).
void mfile_hash_xattr(mfile_hash* h, int fd, const char* name, int64_t value_size, char* text,
                      size_t size);
// 1 equal, 0 different, -1 when either is empty or both are error texts.
int mfile_hash_cmp(const char* a, const char* b);
// Digest text of the whole file (algorithm 0 CRC-32C, 2 MD5, 3 XXH3-128). 0; -1 for another
// algorithm, bad arguments, or an open, memory or read failure.
[[nodiscard]] int file_hash_path_str(const char* path, int algo, char* text, size_t size);
