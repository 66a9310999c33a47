// Throughput of the platform's checksums and digests over one 64 MiB buffer, each beside the
// reference implementation of the same algorithm in the same run: OpenSSL's EVP digests for
// MD5, SHA-1, SHA-256, SHA-512 and SM3, the xxHash library's own one-shot call for XXH3-128, and
// zlib for CRC-32. CRC-32C has no reference here; its figure is absolute.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <xxhash.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "libpal/hash/crc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"

namespace {

constexpr size_t kSize = 64u << 20;

const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kSize);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = rng();
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return b;
  }();
  return buf;
}

template <void (*Sum)(const void*, size_t, uint8_t*)>
void ours(benchmark::State& st) {
  const auto& b = buffer();
  uint8_t out[64];
  for (auto _ : st) {
    Sum(b.data(), b.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}

void openssl(benchmark::State& st, const EVP_MD* md) {
  const auto& b = buffer();
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  for (auto _ : st) {
    EVP_Digest(b.data(), b.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}

void BM_md5(benchmark::State& st) {
  ours<pl_md5_sum>(st);
}
void BM_md5_openssl(benchmark::State& st) {
  openssl(st, EVP_md5());
}
void BM_sha1(benchmark::State& st) {
  ours<pl_sha1_sum>(st);
}
void BM_sha1_openssl(benchmark::State& st) {
  openssl(st, EVP_sha1());
}
void BM_sha256(benchmark::State& st) {
  ours<pl_sha256_sum>(st);
}
void BM_sha256_openssl(benchmark::State& st) {
  openssl(st, EVP_sha256());
}
void BM_sha512(benchmark::State& st) {
  ours<pl_sha512_sum>(st);
}
void BM_sha512_openssl(benchmark::State& st) {
  openssl(st, EVP_sha512());
}
void BM_sm3(benchmark::State& st) {
  ours<pl_sm3_sum>(st);
}
void BM_sm3_openssl(benchmark::State& st) {
  openssl(st, EVP_sm3());
}

// The streaming path, as the hashing jobs use it (update in 1 MiB pieces, then final).
void BM_xxh3_stream(benchmark::State& st) {
  const auto& b = buffer();
  uint8_t out[16];
  for (auto _ : st) {
    pl_xxh3_128_ctx* c = pl_xxh3_128_new();
    for (size_t off = 0; off < b.size(); off += 1u << 20)
      pl_xxh3_128_update(c, b.data() + off, 1u << 20);
    benchmark::DoNotOptimize(pl_xxh3_128_final(c, out));
    pl_xxh3_128_free(c);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}
void BM_xxh3(benchmark::State& st) {
  ours<pl_xxh3_128_sum>(st);
}
void BM_xxh3_library(benchmark::State& st) {
  const auto& b = buffer();
  for (auto _ : st) benchmark::DoNotOptimize(XXH3_128bits(b.data(), b.size()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}

void BM_crc32c(benchmark::State& st) {
  const auto& b = buffer();
  for (auto _ : st) benchmark::DoNotOptimize(hash_crc32c(b.data(), b.size(), 0));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}
void BM_crc32(benchmark::State& st) {
  const auto& b = buffer();
  for (auto _ : st) benchmark::DoNotOptimize(hash_crc32(b.data(), b.size(), 0));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}
void BM_crc32_zlib(benchmark::State& st) {
  const auto& b = buffer();
  for (auto _ : st) benchmark::DoNotOptimize(crc32_z(0, b.data(), b.size()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}

}  // namespace

BENCHMARK(BM_md5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_md5_openssl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha1_openssl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256_openssl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha512_openssl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sm3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sm3_openssl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xxh3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xxh3_stream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xxh3_library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32c)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32_zlib)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
