// Throughput of the platform's checksums and digests over one 64 MiB buffer, each beside the
// reference implementation of the same algorithm in this process, taking turns over rounds
// (bench_rounds.h): OpenSSL's EVP digests for MD5, SHA-1, SHA-256, SHA-512 and SM3, the xxHash
// library's own one-shot call for XXH3-128, and zlib for CRC-32. CRC-32C has no reference here;
// it runs beside our CRC-32.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <xxhash.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench_util.h"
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

using qv_bench::timed_side;

qv_bench::compare_spec spec(const char* what) {
  return {.what = what, .rounds = 7, .amount = static_cast<double>(kSize >> 20), .unit = "MiB/s"};
}

template <void (*Sum)(const void*, size_t, uint8_t*)>
qv_bench::side ours(const char* name) {
  return timed_side(name, [] {
    uint8_t out[64];
    Sum(buffer().data(), buffer().size(), out);
    benchmark::DoNotOptimize(out);
  });
}

qv_bench::side openssl(const EVP_MD* md) {
  return timed_side("openssl", [md] {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(buffer().data(), buffer().size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  });
}

void BM_md5(benchmark::State& st) {
  qv_bench::compare(st, spec("MD5 vs OpenSSL"), ours<pl_md5_sum>("ours"), openssl(EVP_md5()));
}
void BM_sha1(benchmark::State& st) {
  qv_bench::compare(st, spec("SHA-1 vs OpenSSL"), ours<pl_sha1_sum>("ours"), openssl(EVP_sha1()));
}
void BM_sha256(benchmark::State& st) {
  qv_bench::compare(st, spec("SHA-256 vs OpenSSL"), ours<pl_sha256_sum>("ours"),
                    openssl(EVP_sha256()));
}
void BM_sha512(benchmark::State& st) {
  qv_bench::compare(st, spec("SHA-512 vs OpenSSL"), ours<pl_sha512_sum>("ours"),
                    openssl(EVP_sha512()));
}
void BM_sm3(benchmark::State& st) {
  qv_bench::compare(st, spec("SM3 vs OpenSSL"), ours<pl_sm3_sum>("ours"), openssl(EVP_sm3()));
}

// XXH3-128 in one call and on the streaming path, as the hashing jobs use it (update in 1 MiB
// pieces, then final), against the xxHash library's own one-shot call.
void BM_xxh3(benchmark::State& st) {
  qv_bench::compare(
      st, spec("XXH3-128 vs the xxHash library"),
      {ours<pl_xxh3_128_sum>("ours"),
       timed_side("library", [] { benchmark::DoNotOptimize(XXH3_128bits(buffer().data(), kSize)); })});
}
void BM_xxh3_stream(benchmark::State& st) {
  qv_bench::compare(
      st, spec("XXH3-128 in 1 MiB updates vs the xxHash library in one call"),
      {timed_side("stream",
                  [] {
                    uint8_t out[16];
                    pl_xxh3_128_ctx* c = pl_xxh3_128_new();
                    for (size_t off = 0; off < kSize; off += 1u << 20)
                      pl_xxh3_128_update(c, buffer().data() + off, 1u << 20);
                    benchmark::DoNotOptimize(pl_xxh3_128_final(c, out));
                    pl_xxh3_128_free(c);
                  }),
       timed_side("library", [] { benchmark::DoNotOptimize(XXH3_128bits(buffer().data(), kSize)); })});
}

// CRC-32 against zlib; CRC-32C has no reference here, so it runs beside CRC-32 as a yardstick.
void BM_crc32(benchmark::State& st) {
  qv_bench::compare(
      st, spec("CRC-32 vs zlib"),
      timed_side("ours", [] { benchmark::DoNotOptimize(hash_crc32(buffer().data(), kSize, 0)); }),
      timed_side("zlib", [] { benchmark::DoNotOptimize(crc32_z(0, buffer().data(), kSize)); }));
}
void BM_crc32c(benchmark::State& st) {
  qv_bench::compare(
      st, spec("CRC-32C vs our CRC-32 (no reference)"),
      timed_side("crc32c", [] { benchmark::DoNotOptimize(hash_crc32c(buffer().data(), kSize, 0)); }),
      timed_side("crc32", [] { benchmark::DoNotOptimize(hash_crc32(buffer().data(), kSize, 0)); }));
}

}  // namespace

BENCHMARK(BM_md5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sha512)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sm3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xxh3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xxh3_stream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32c)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return qv_bench::main_with_pal(argc, argv); }
