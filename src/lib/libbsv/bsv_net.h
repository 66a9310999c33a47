// Network packets of binary records: a record wrapped, together with an identity record of the
// sending host and program (record type 5), in one UDP datagram of at most 1472 bytes with a CRC-8
// trailer and, once enciphering is on ("udps" collectors), an RC4-enciphered body under a 16-byte
// key that is a setting. Byte layout: doc/formats/bsv_packet.md. This system always writes
// little-endian packets.
//
// Thread safety: building and checking packets may run on any thread; the enciphering switch and
// the key are process-wide and may be changed at any time (a packet uses the key current when it
// is enciphered).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int BSV_NET_MAX = 1472;       // largest packet, CRC byte included
inline constexpr int BSV_NET_BUF_SIZE = 1473;  // packet buffer a caller provides
inline constexpr int BSV_NET_HDR_SIZE = 8;     // magic, flags, length, type
inline constexpr int BSV_NET_DATA_OFF = 42;    // hostname offset: header + fixed identity fields
// Hostname and record packed after offset 42 so that the packet, CRC byte included, is at most
// BSV_NET_MAX bytes.
inline constexpr int BSV_NET_PACK_MAX = BSV_NET_MAX - 1 - BSV_NET_DATA_OFF;
inline constexpr int BSV_NET_KEY_SIZE = 16;

// Flag bits of byte 3.
inline constexpr uint8_t BSV_NET_F_BIG = 0x01;    // multi-byte fields big-endian
inline constexpr uint8_t BSV_NET_F_CRC = 0x02;    // CRC-8 trailer
inline constexpr uint8_t BSV_NET_F_CRYPT = 0x04;  // bytes 4 to the end enciphered

// The sender identity carried by every packet.
struct bsv_net_ident {
  uint64_t sid;     // machine id
  uint64_t bid;     // system boot time, seconds since the epoch
  uint64_t stime;   // process start wall time, seconds since the epoch
  uint32_t ver_id;  // program version, one byte per part (0x01080D00 for 1.8.13.0)
  uint16_t app_id;  // program code (bsv_app_id), 0 when unknown
  uint8_t os_id;
  uint8_t arch_id;
  char hostname[128];  // the host's domain name ("none" when it has none)
};

// Sets the program name (its code is looked up once here) and version number that packets carry.
void bsv_net_set_app(const char* app_name, uint32_t ver_num);
// The identity the next packet carries: machine id and domain name read once, boot time, start
// time, os and architecture codes from the platform identity, program and version as set.
void bsv_net_get_ident(bsv_net_ident* out);

// Writes the magic, the flags (0x02, or 0x06 with enciphering on) and the record type.
void bsv_net_header_init(uint8_t* pkt, int type);
// Builds a packet of the record (len bytes) into pkt (BSV_NET_BUF_SIZE bytes): identity record
// with type_id := data_type (1 when 0), hostname and record packed into BSV_NET_PACK_MAX bytes (a
// record that does not fit is cut and its last byte set to 0), then bsv_net_finish. The packet
// length, or -1 (bad arguments, enciphering on without a key).
int bsv_net_build(uint8_t* pkt, int data_type, const void* rec, size_t len);
// Completes a packet of n bytes: with the CRC flag the length field := n + 1 and byte n := CRC-8
// of bytes 3 to n - 1 (-1 when n exceeds 1471); without it the length field := n; then, with the
// crypt flag, enciphers bytes 4 to the end. The packet length, or -1.
int bsv_net_finish(uint8_t* pkt, int n);
// RC4 over bytes 4 to len - 1 with a fresh key schedule of the configured key (deciphering is the
// same operation); 0, or -1 when no key is configured or len is below 5.
int bsv_net_crypt(uint8_t* pkt, size_t len);
// Sets the 16-byte key of enciphered packets (a copy is kept; NULL clears and wipes it). The key is
// never logged. 0, or -1 for a length other than 16.
[[nodiscard]] int bsv_net_set_key(const void* key, size_t len);
// Enciphering of built packets on (1) or off (0). Process-wide; once on it stays on, so 0 only
// takes effect while it was never switched on. 0, or -1 (left off) when switching on without a
// configured key.
[[nodiscard]] int bsv_net_set_crypt(int on);
// 1 when built packets are enciphered.
int bsv_net_get_crypt();
// Checks a received packet of len bytes, deciphering it in place when its crypt flag is set, and
// returns its record type, or -1 with a debug line (tag "bsv") naming the failed check:
// "len=%d error: len<16 \n", "magic 0x%x-0x%x-0x%x error\n", "ver=%d not supportd\n",
// "crc check failed\n", "len=%d dlen=%d endian=%d error: len!=dlen\n" (or "crypt key not set\n").
int bsv_parse_net_type(uint8_t* pkt, size_t len);
