// The CRC-8, CRC-32, CRC-32C and CRC-64 checksums. CRC-32 is zlib's, which has the same values
// and continuation; the others are table code built at compile time. CRC-32C, the checksum of
// whole-disk hashing jobs, reads sixteen bytes per step through sixteen derived tables
// ("slicing-by-16"), which gives the same values as the one-table loop at several times its speed.
#include "libpal/hash/crc.h"

#include <zlib.h>

#include <array>
#include <cstdio>

#include "libpal/basic/pl_check.h"
#include "libpal/hash/internal/bytes.h"
#include "libpal/hash/internal/whole_file.h"

namespace {

constexpr std::array<uint8_t, 256> make_crc8_table() {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
    t[i] = static_cast<uint8_t>(c);
  }
  return t;
}

template <typename T>
constexpr std::array<T, 256> make_reflected_table(T poly) {
  std::array<T, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    T c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? ((c >> 1) ^ poly) : (c >> 1);
    t[i] = c;
  }
  return t;
}

using crc32c_tables = std::array<std::array<uint32_t, 256>, 16>;

constexpr crc32c_tables make_crc32c_tables() {
  crc32c_tables t{};
  t[0] = make_reflected_table<uint32_t>(0x82F63B78u);
  for (int k = 1; k < 16; ++k)
    for (unsigned i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}

constexpr auto kCrc8 = make_crc8_table();
constexpr crc32c_tables kCrc32c = make_crc32c_tables();
constexpr auto kCrc64 = make_reflected_table<uint64_t>(0x95AC9329AC4BC9B5ull);

// True when [data, data + len) wraps past the top of the address space or ends at 0.
bool range_wraps(const void* data, size_t len) {
  auto a = reinterpret_cast<uintptr_t>(data);
  return a + len < a || a + len == 0;
}

}  // namespace

uint8_t hash_crc8(const void* data, size_t len, uint8_t start) {
  PL_CHK_ASSERT("pal", data, 0);
  if (range_wraps(data, len)) return start;
  const auto* p = static_cast<const uint8_t*>(data);
  uint8_t crc = start;
  for (size_t i = 0; i < len; ++i) crc = kCrc8[crc ^ p[i]];
  return crc;
}

uint32_t hash_crc32(const void* data, size_t len, uint32_t start) {
  if (data == nullptr || len == 0) return start;
  return static_cast<uint32_t>(crc32_z(start, static_cast<const Bytef*>(data), len));
}

uint32_t hash_crc32c_sw(const void* data, size_t len, uint32_t start) {
  if (data == nullptr) return start;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = ~start;
  while (len >= 16) {
    const uint64_t w0 = pl_hash::load_le64(p) ^ crc;
    const uint64_t w1 = pl_hash::load_le64(p + 8);
    crc = kCrc32c[15][w0 & 0xff] ^ kCrc32c[14][(w0 >> 8) & 0xff] ^ kCrc32c[13][(w0 >> 16) & 0xff] ^
          kCrc32c[12][(w0 >> 24) & 0xff] ^ kCrc32c[11][(w0 >> 32) & 0xff] ^
          kCrc32c[10][(w0 >> 40) & 0xff] ^ kCrc32c[9][(w0 >> 48) & 0xff] ^ kCrc32c[8][w0 >> 56] ^
          kCrc32c[7][w1 & 0xff] ^ kCrc32c[6][(w1 >> 8) & 0xff] ^ kCrc32c[5][(w1 >> 16) & 0xff] ^
          kCrc32c[4][(w1 >> 24) & 0xff] ^ kCrc32c[3][(w1 >> 32) & 0xff] ^
          kCrc32c[2][(w1 >> 40) & 0xff] ^ kCrc32c[1][(w1 >> 48) & 0xff] ^ kCrc32c[0][w1 >> 56];
    p += 16;
    len -= 16;
  }
  while (len-- > 0) crc = (crc >> 8) ^ kCrc32c[0][(crc ^ *p++) & 0xff];
  return ~crc;
}

uint32_t hash_crc32c(const void* data, size_t len, uint32_t start) {
  return hash_crc32c_sw(data, len, start);
}

uint64_t hash_crc64(const void* data, size_t len, uint64_t start) {
  if (data == nullptr) return start;
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t crc = start;
  for (size_t i = 0; i < len; ++i) crc = kCrc64[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

const char* hash_crc32_str(const void* data, size_t len) {
  static char text[9];
  std::snprintf(text, sizeof text, "%x", hash_crc32(data, len, 0));
  return text;
}

int hash_crc32_file(const char* path, uint32_t* crc) {
  uint32_t value = 0;
  auto sink = [](void* arg, const uint8_t* p, size_t n) {
    auto* v = static_cast<uint32_t*>(arg);
    *v = hash_crc32(p, n, *v);
  };
  if (pl_hash::read_whole_file(path, sink, &value) != 0) return -1;
  if (crc != nullptr) *crc = value;
  return 0;
}

void hash_crc32c_test() {
  static const char kInput[] = "test";
  constexpr uint32_t kExpected = 0x86A072C0u;
  uint32_t sw = hash_crc32c_sw(kInput, sizeof kInput - 1, 0);
  bool ok = sw == kExpected;
  std::printf("Testing CRC32C Consistency:\n");
  std::printf("  Input: \"%s\"\n", kInput);
  std::printf("  Expected CRC32C: 0x%08X\n", kExpected);
  std::printf("  Software CRC32C: 0x%08X\n", sw);
  if (ok)
    std::printf("  [PASS] Software CRC matches expected.\n");
  else
    std::printf("  [FAIL] Software CRC mismatch! Expected 0x%08X, got 0x%08X\n", kExpected, sw);
  std::printf("  Hardware CRC32C: %s (Running Software Fallback)\n", "Not Available");
  // The fallback is the same table code, so its comparison repeats the software one.
  if (ok)
    std::printf("  [PASS] Fallback CRC matches expected.\n");
  else
    std::printf("  [FAIL] Fallback CRC mismatch! Expected 0x%08X, got 0x%08X\n", kExpected, sw);
  std::printf(ok ? "  Overall Result: PASS\n" : "  Overall Result: FAIL\n");
  std::printf("\n");
}
