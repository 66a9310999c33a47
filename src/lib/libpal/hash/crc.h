// Table-driven CRCs of 8, 32, 32C and 64 bits (the 16-bit CRC lives in crc16.h). They carry no
// context: the running value is passed in and returned, so a long input may be fed in pieces.
//
//   function      poly (as used)       bit order  start/end              check "123456789"
//   hash_crc8     0x07                 MSB first  continues, no inversion  0xF4
//   hash_crc32    0xEDB88320           LSB first  inverted; start with 0   0xCBF43926
//   hash_crc32c   0x82F63B78           LSB first  inverted; start with 0   0xE3069283
//   hash_crc64    0x95AC9329AC4BC9B5   LSB first  continues, no inversion  0xE9C6D914C4B8D9CA
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-8 of len bytes from start. NULL data: logged soft check, result 0. A range that would wrap
// past the top of the address space (or end at address 0) counts as empty.
uint8_t hash_crc8(const void* data, size_t len, uint8_t start);
// CRC-32 (IEEE 802.3); hash_crc32(b, n, hash_crc32(a, m, 0)) is the CRC of a followed by b.
uint32_t hash_crc32(const void* data, size_t len, uint32_t start);
// CRC-32C (Castagnoli); always the table code hash_crc32c_sw.
uint32_t hash_crc32c(const void* data, size_t len, uint32_t start);
uint32_t hash_crc32c_sw(const void* data, size_t len, uint32_t start);
// CRC-64 (reflected 0xAD93D23594C935A9).
uint64_t hash_crc64(const void* data, size_t len, uint64_t start);

// The CRC-32 from 0 as "%x" text in one process-wide buffer, overwritten by the next call (not
// reentrant).
const char* hash_crc32_str(const void* data, size_t len);
// CRC-32 from 0 of the whole file at path into *crc. 0; -1 when the file cannot be opened or a
// read fails.
[[nodiscard]] int hash_crc32_file(const char* path, uint32_t* crc);
// Prints the CRC-32C self test to standard output.
void hash_crc32c_test();
