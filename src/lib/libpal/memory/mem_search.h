// Byte pattern search in a buffer: plain byte sequences, texts, and hex patterns with "?"
// wildcard bytes (the containment tests on byte values of the rule expressions). None of them
// reads outside the buffer. No lock.
#pragma once

#include <cstddef>
#include <cstdint>

// First match of the pattern text: a text holding "?" is a hex pattern with wildcard bytes
// (e.g. "41??43"), any other text plain hex ("4142"). NULL when there is no match or the text
// is no valid pattern.
const uint8_t* mem_search_hex(const void* buf, size_t len, const char* pattern);
// First occurrence of the plen pattern bytes; NULL for an empty pattern or one longer than the
// buffer.
const uint8_t* mem_search(const void* buf, size_t len, const void* pat, size_t plen);
// mem_search with the bytes of a text.
const uint8_t* mem_search_str(const void* buf, size_t len, const char* text);
// First position where every pattern byte matches, or any byte where the mask has "?"; NULL when
// the mask is shorter than the pattern or nothing matches. An empty pattern matches at the start.
const uint8_t* mem_search_mask(const void* buf, size_t len, const void* pat, size_t plen,
                               const char* mask);
// mem_search_mask without a mask.
const uint8_t* mem_search_exact(const void* buf, size_t len, const void* pat, size_t plen);
// First occurrence of the pattern; an empty pattern matches at the buffer's start.
const uint8_t* mem_find(const void* buf, size_t len, const void* pat, size_t plen);
