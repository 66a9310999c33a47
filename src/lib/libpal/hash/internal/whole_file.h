// Feeds a whole file to a checksum or digest in 2 MiB chunks (the buffer comes from the system's
// heap), as the whole-file forms of the CRC-32 and MD5 need.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl_hash {

using chunk_sink = void (*)(void* arg, const uint8_t* data, size_t len);

// Opens path read-only for sequential reading and passes every chunk to sink in order. 0 after
// the end of the file; -1 when the file cannot be opened, the buffer cannot be had or a read
// fails (chunks passed before the failure stay passed).
int read_whole_file(const char* path, chunk_sink sink, void* arg);

}  // namespace pl_hash
