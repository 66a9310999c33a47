// XOR and GF(2^8) kernels of the parity levels: the word-wise XOR and the product-table multiply
// the levels use, and the byte-wise and bit-by-bit forms they are checked against. The field is
// md's RAID-6 field: polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11d), generator 2.
#include <array>
#include <cstring>

#include "libraid/raid_io.h"

uint8_t gf256_mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (int i = 0; i < 8; i++) {
    if ((b & 1) != 0) p ^= a;
    const bool hi = (a & 0x80) != 0;
    a = static_cast<uint8_t>(a << 1);
    if (hi) a ^= 0x1d;
    b >>= 1;
  }
  return p;
}

uint8_t gf256_pow2(int k) {
  uint8_t g = 1;
  for (int i = 0; i < k; i++) g = gf256_mul(g, 2);
  return g;
}

namespace {

constexpr uint8_t mul_c(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (int i = 0; i < 8; i++) {
    if ((b & 1) != 0) p = static_cast<uint8_t>(p ^ a);
    const bool hi = (a & 0x80) != 0;
    a = static_cast<uint8_t>(a << 1);
    if (hi) a = static_cast<uint8_t>(a ^ 0x1d);
    b = static_cast<uint8_t>(b >> 1);
  }
  return p;
}

using mul_table = std::array<std::array<uint8_t, 256>, 256>;

mul_table make_table() {
  mul_table t{};
  for (int g = 0; g < 256; g++) {
    for (int v = 0; v < 256; v++) t[g][v] = mul_c(static_cast<uint8_t>(g), static_cast<uint8_t>(v));
  }
  return t;
}

// Row g holds g times every byte value; built once, on first use.
const mul_table& products() {
  static const mul_table t = make_table();
  return t;
}

}  // namespace

void raid_xor(uint8_t* dst, const uint8_t* src, size_t len) {
  size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    uint64_t a[4];
    uint64_t b[4];
    memcpy(a, dst + i, 32);
    memcpy(b, src + i, 32);
    for (int k = 0; k < 4; k++) a[k] ^= b[k];
    memcpy(dst + i, a, 32);
  }
  for (; i < len; i++) dst[i] ^= src[i];
}

void raid_xor_bytes(uint8_t* dst, const uint8_t* src, size_t len) {
  for (size_t i = 0; i < len; i++) dst[i] ^= src[i];
}

void raid_gf_mul_xor(uint8_t* dst, const uint8_t* src, uint8_t g, size_t len) {
  if (g == 0) return;
  if (g == 1) {
    raid_xor(dst, src, len);
    return;
  }
  const std::array<uint8_t, 256>& row = products()[g];
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    for (int k = 0; k < 8; k++) dst[i + k] ^= row[src[i + k]];
  }
  for (; i < len; i++) dst[i] ^= row[src[i]];
}

void raid_gf_mul_xor_bytes(uint8_t* dst, const uint8_t* src, uint8_t g, size_t len) {
  for (size_t i = 0; i < len; i++) dst[i] ^= gf256_mul(src[i], g);
}
