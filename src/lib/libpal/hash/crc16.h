// The 16-bit CRC of the platform (polynomial 0x8005, most significant bit first, start value
// given by the caller, no final inversion) with its register kept byte-swapped: the result is
// the plain CRC-16 with its two bytes exchanged, and a start value is given in the same form.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC of len bytes at data, continuing from start. A range that wraps past the top of the
// address space, or ends at address 0, is empty (start is returned).
uint16_t hash_crc16(const void* data, size_t len, uint16_t start);
