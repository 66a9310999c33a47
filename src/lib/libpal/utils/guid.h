// GUIDs: 16 random bytes from the kernel's random source, and their registry-style text
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters, uppercase). The text reads the bytes
// as one 32-bit word and six 16-bit words in the machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for a GUID text with its NUL (and some slack).
#define PL_GUID_MAX_STR 40

struct pl_guid {
  uint32_t data1;
  uint16_t data2[6];
};
static_assert(sizeof(pl_guid) == 16);

// Fills buf with a new GUID; len must be 16 (otherwise the process stops with an assertion).
// Two GUIDs are independent draws, however close in time they are made.
void guid_get_buf(void* buf, size_t len);
// Writes the text of guid into buf; len must be at least PL_GUID_MAX_STR (otherwise the process
// stops with an assertion). Returns buf.
char* guid_fmt_str(const pl_guid* guid, char* buf, size_t len);
// A new GUID as text (guid_get_buf, then guid_fmt_str). Returns buf.
char* guid_get_str(char* buf, size_t len);
