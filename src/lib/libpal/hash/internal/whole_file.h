// Feeds a whole file to a checksum or digest in order, as the whole-file forms of the CRC-32 and
// MD5 need: straight from the page cache through a read-only mapping where the file allows it,
// else in 2 MiB reads into a buffer from the system's heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl_hash {

using chunk_sink = void (*)(void* arg, const uint8_t* data, size_t len);

// Largest sink state (state_len below) that can be saved for the mapped path.
inline constexpr size_t kWholeFileMaxState = 1024;

// Opens path read-only for sequential reading and passes every byte of it to sink in order, in
// pieces of any size (the values of the streaming checksums and digests do not depend on them).
// 0 after the end of the file; -1 when the file cannot be opened, the buffer cannot be had or a
// read fails (pieces passed before the failure stay passed).
//
// state_len > 0 says that the sink's whole state is the state_len bytes at arg (plain bytes, at
// most kWholeFileMaxState) and that the sink only computes over the bytes it is given (no lock,
// no allocation, no owner of anything): then a regular file is read through a mapping of a few
// MiB at a time. Should a page of the mapping fail (the file shrank under the reader, or the
// device failed a read), the sink is put back to its state before that window and the rest is
// read as before, so the result is always that of the read loop. Files that cannot be mapped
// (pipes, devices, files of /proc) and state_len == 0 always take the read loop.
int read_whole_file(const char* path, chunk_sink sink, void* arg, size_t state_len = 0);

}  // namespace pl_hash
