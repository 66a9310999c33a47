// The CRC-8, CRC-32, CRC-32C and CRC-64 checksums. CRC-32 is zlib's, which has the same values
// and continuation; the others are table code built at compile time. CRC-32C, the checksum of
// whole-disk hashing jobs, reads sixteen bytes per step through sixteen derived tables
// ("slicing-by-16"), which gives the same values as the one-table loop at several times its speed.
// One such stream still waits on its previous value every step, so inputs of 32 KiB and more run
// four streams side by side, eight bytes per step each, over four adjacent 8 KiB stretches and
// join them afterwards: the register of a stretch that followed another is the other's register
// carried over 8 KiB of zeros (a fixed linear map, four more tables) xor the stretch's own
// register from zero.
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

constexpr size_t kLanes = 4;
constexpr size_t kLaneBytes = 8192;

// a * b modulo the CRC-32C polynomial, in the reflected order of the register (bit 31 is x^0).
constexpr uint32_t crc32c_mul(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ 0x82F63B78u : b >> 1;
  }
  return product;
}

// The register after kLaneBytes zero bytes, which is the register times x^(8 * kLaneBytes), as
// four tables indexed by its bytes.
using shift_tables = std::array<std::array<uint32_t, 256>, 4>;
constexpr shift_tables make_lane_shift() {
  uint32_t power = 1u << 31;  // x^0
  uint32_t square = 1u << 23;  // x^8, one zero byte
  for (size_t n = kLaneBytes; n != 0; n >>= 1) {
    if (n & 1) power = crc32c_mul(power, square);
    square = crc32c_mul(square, square);
  }
  shift_tables t{};
  for (int k = 0; k < 4; ++k) {
    for (unsigned v = 1; v < 256; ++v) {
      const unsigned low = static_cast<unsigned>(__builtin_ctz(v));
      t[k][v] = t[k][v & (v - 1)] ^ crc32c_mul(power, 1u << (8 * k + low));
    }
  }
  return t;
}
constexpr shift_tables kLaneShift = make_lane_shift();

inline uint32_t lane_shift(uint32_t crc) {
  return kLaneShift[0][crc & 0xff] ^ kLaneShift[1][(crc >> 8) & 0xff] ^
         kLaneShift[2][(crc >> 16) & 0xff] ^ kLaneShift[3][crc >> 24];
}

// One slicing-by-8 step of a stream: the register after the eight bytes at p, read as two 32-bit
// words (one shift or byte move per table index). Always inlined, so that the four streams are
// scheduled together.
[[gnu::always_inline]] inline uint32_t crc32c_step8(uint32_t crc, const uint8_t* p) {
  const uint32_t a = pl_load_le32(p) ^ crc;
  const uint32_t b = pl_load_le32(p + 4);
  return kCrc32c[7][a & 0xff] ^ kCrc32c[6][(a >> 8) & 0xff] ^ kCrc32c[5][(a >> 16) & 0xff] ^
         kCrc32c[4][a >> 24] ^ kCrc32c[3][b & 0xff] ^ kCrc32c[2][(b >> 8) & 0xff] ^
         kCrc32c[1][(b >> 16) & 0xff] ^ kCrc32c[0][b >> 24];
}

// One slicing-by-16 step: the register after the sixteen bytes at p.
inline uint32_t crc32c_step16(uint32_t crc, const uint8_t* p) {
  const uint64_t w0 = pl_load_le64(p) ^ crc;
  const uint64_t w1 = pl_load_le64(p + 8);
  return kCrc32c[15][w0 & 0xff] ^ kCrc32c[14][(w0 >> 8) & 0xff] ^ kCrc32c[13][(w0 >> 16) & 0xff] ^
         kCrc32c[12][(w0 >> 24) & 0xff] ^ kCrc32c[11][(w0 >> 32) & 0xff] ^
         kCrc32c[10][(w0 >> 40) & 0xff] ^ kCrc32c[9][(w0 >> 48) & 0xff] ^ kCrc32c[8][w0 >> 56] ^
         kCrc32c[7][w1 & 0xff] ^ kCrc32c[6][(w1 >> 8) & 0xff] ^ kCrc32c[5][(w1 >> 16) & 0xff] ^
         kCrc32c[4][(w1 >> 24) & 0xff] ^ kCrc32c[3][(w1 >> 32) & 0xff] ^
         kCrc32c[2][(w1 >> 40) & 0xff] ^ kCrc32c[1][(w1 >> 48) & 0xff] ^ kCrc32c[0][w1 >> 56];
}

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
  static_assert(kLanes == 4, "the loop below runs four streams");
  while (len >= kLanes * kLaneBytes) {
    uint32_t c0 = crc, c1 = 0, c2 = 0, c3 = 0;
    for (size_t i = 0; i < kLaneBytes; i += 8) {
      c0 = crc32c_step8(c0, p + i);
      c1 = crc32c_step8(c1, p + kLaneBytes + i);
      c2 = crc32c_step8(c2, p + 2 * kLaneBytes + i);
      c3 = crc32c_step8(c3, p + 3 * kLaneBytes + i);
    }
    crc = lane_shift(lane_shift(lane_shift(c0) ^ c1) ^ c2) ^ c3;
    p += kLanes * kLaneBytes;
    len -= kLanes * kLaneBytes;
  }
  while (len >= 16) {
    crc = crc32c_step16(crc, p);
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
  if (pl_hash::read_whole_file(path, sink, &value, sizeof value) != 0) return -1;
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
