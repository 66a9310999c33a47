// Dotted version texts ("1.8.13.0") as 64-bit numbers with 16 bits per part, first part highest,
// and their comparison (server versions in the client library, offered versions in the update
// check).
#pragma once

#include <cstdint>

// The version number of a text of one to four decimal parts, or 0 when the text is no version:
// more than four parts, a part that is not a number from 0 to 65535, or a first part of 0.
uint64_t str_ver_to_u64(const char* text);
// 0 when both numbers are equal, 1 when the first is greater, -1 when it is smaller.
int str_ver_cmp(const char* a, const char* b);
