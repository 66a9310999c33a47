// Packed messages and the compressor table beside their references in the same run.
//
// Messages: a read reply carrying 2 MiB of data is built in place (the data lands in a reserved
// field, as a read would write it) and parsed back, against one memcpy of the same 2 MiB.
// Codecs: "lz4" at the system's acceleration packing and unpacking 1 MiB of text, zeros and
// random bytes, against liblz4's own calls on the same buffers and state; the "ratio" counter
// is packed size over input size.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"

namespace {

constexpr size_t kData = 2u << 20;

const std::vector<uint8_t>& source() {
  static const std::vector<uint8_t> v = [] {
    std::vector<uint8_t> b(kData);
    std::mt19937_64 rng(3);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return v;
}

const blobmsg_policy kReply[] = {{"errno", BLOBMSG_TYPE_INT32},
                                 {"errno_str", BLOBMSG_TYPE_STRING},
                                 {"len", BLOBMSG_TYPE_INT64},
                                 {"flags", BLOBMSG_TYPE_INT32},
                                 {"data", BLOBMSG_TYPE_BINARY}};

// The server's side: the reply built in the connection's reused buffer.
bool build_reply(blob_buf* b, const std::vector<uint8_t>& data) {
  if (blob_buf_init(b, BLOBMSG_TYPE_TABLE) != 0) return false;
  void* p = nullptr;
  blob_attr* f = blobmsg_alloc_binary_buffer(b, "data", data.size(), &p);
  if (f == nullptr) return false;
  std::memcpy(p, data.data(), data.size());  // where the read lands
  if (blobmsg_add_binary_buffer(b, f, data.size()) != 0) return false;
  return blobmsg_add_u32(b, "errno", 0) == 0 &&
         blobmsg_add_string(b, "errno_str", "Success.") == 0 &&
         blobmsg_add_u64(b, "len", data.size()) == 0 && blobmsg_add_u32(b, "flags", 0) == 0;
}

// The client's side: every field found, the data used where it lies.
bool parse_reply(const blob_buf* b) {
  blob_attr* tb[5];
  if (blobmsg_parse_all(kReply, 5, tb, blob_data(b->head), blob_len(b->head)) != 0) return false;
  benchmark::DoNotOptimize(blobmsg_get_u32(tb[0]));
  benchmark::DoNotOptimize(blobmsg_get_u64(tb[2]));
  benchmark::DoNotOptimize(blobmsg_data(tb[4]));
  return blobmsg_data_len(tb[4]) == kData;
}

void BM_read_reply_build_parse(benchmark::State& st) {
  const auto& src = source();
  blob_buf b{};
  for (auto _ : st) {
    if (!build_reply(&b, src) || !parse_reply(&b)) st.SkipWithError("reply failed");
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kData));
  blob_buf_free(&b);
}

void BM_read_reply_parse(benchmark::State& st) {
  blob_buf b{};
  if (!build_reply(&b, source())) st.SkipWithError("reply failed");
  for (auto _ : st) {
    if (!parse_reply(&b)) st.SkipWithError("parse failed");
  }
  blob_buf_free(&b);
}

// The reference copy lands at the same offset from its block's start as the reply's data field
// (behind the root header, the field header and the name header of "data"), so both copies see
// the same source and destination alignment.
void BM_memcpy_2MiB(benchmark::State& st) {
  const auto& src = source();
  std::vector<uint8_t> dst(kData + 256);
  constexpr size_t kFieldOffset = 4 + 4 + 8;
  for (auto _ : st) {
    std::memcpy(dst.data() + kFieldOffset, src.data(), kData);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kData));
}

// ---- Codecs ---------------------------------------------------------------------------------

constexpr size_t kBlock = 1u << 20;

enum kind { kText, kZeros, kRandom };

const std::vector<uint8_t>& input(int k) {
  static const std::vector<uint8_t> text = [] {
    static const char* const kWords[] = {
        "block ", "device ", "read ",  "the ",   "sector ", "offset ", "image ",   "handle\n",
        "of ",    "a ",      "write ", "cache ", "file ",   "path ",   "listing ", "42 "};
    std::mt19937 rng(5);
    std::vector<uint8_t> v;
    while (v.size() < kBlock) {
      const char* w = kWords[rng() % 16];
      v.insert(v.end(), w, w + std::strlen(w));
    }
    v.resize(kBlock);
    return v;
  }();
  static const std::vector<uint8_t> zeros(kBlock, 0);
  static const std::vector<uint8_t> random = [] {
    std::vector<uint8_t> v(kBlock);
    std::mt19937_64 rng(9);
    for (auto& x : v) x = static_cast<uint8_t>(rng());
    return v;
  }();
  return k == kText ? text : k == kZeros ? zeros : random;
}

struct lz4_ref {
  std::vector<uint8_t> state = std::vector<uint8_t>(static_cast<size_t>(LZ4_sizeofState()) + 16);
  void* aligned() {
    return state.data() + (16 - reinterpret_cast<uintptr_t>(state.data()) % 16) % 16;
  }
};

void BM_pack(benchmark::State& st) {
  const auto& in = input(static_cast<int>(st.range(0)));
  zcomp_ctx* zc = zcomp_open_name0("lz4");
  std::vector<uint8_t> out(static_cast<size_t>(zcomp_bound(in.size())));
  int n = 0;
  for (auto _ : st) {
    n = zcomp_pack(zc, in.data(), in.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  st.counters["ratio"] = static_cast<double>(n) / static_cast<double>(in.size());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  zcomp_close(zc);
}

void BM_pack_liblz4(benchmark::State& st) {
  const auto& in = input(static_cast<int>(st.range(0)));
  lz4_ref ref;
  std::vector<uint8_t> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  int n = 0;
  for (auto _ : st) {
    n = LZ4_compress_fast_extState(ref.aligned(), reinterpret_cast<const char*>(in.data()),
                                   reinterpret_cast<char*>(out.data()), static_cast<int>(in.size()),
                                   static_cast<int>(out.size()), ZCOMP_LZ4_ACCEL);
    benchmark::DoNotOptimize(n);
  }
  st.counters["ratio"] = static_cast<double>(n) / static_cast<double>(in.size());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

std::vector<uint8_t> packed(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(static_cast<size_t>(zcomp_bound(in.size())));
  zcomp_ctx* zc = zcomp_open_name0("lz4");
  const int n = zcomp_pack(zc, in.data(), in.size(), out.data(), out.size());
  zcomp_close(zc);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void BM_unpack(benchmark::State& st) {
  const auto& in = input(static_cast<int>(st.range(0)));
  const std::vector<uint8_t> body = packed(in);
  zcomp_ctx* zc = zcomp_open_name0("lz4");
  std::vector<uint8_t> out(in.size());
  for (auto _ : st) {
    const int n = zcomp_unpack(zc, body.data(), body.size(), out.data(), out.size());
    if (n != static_cast<int>(in.size())) st.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  zcomp_close(zc);
}

void BM_unpack_liblz4(benchmark::State& st) {
  const auto& in = input(static_cast<int>(st.range(0)));
  const std::vector<uint8_t> body = packed(in);
  std::vector<uint8_t> out(in.size());
  for (auto _ : st) {
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                                      reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(body.size()), static_cast<int>(out.size()));
    if (n != static_cast<int>(in.size())) st.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

}  // namespace

BENCHMARK(BM_read_reply_build_parse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memcpy_2MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_read_reply_parse)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_pack)
    ->ArgName("text0_zeros1_random2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pack_liblz4)
    ->ArgName("text0_zeros1_random2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_unpack)
    ->ArgName("text0_zeros1_random2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_unpack_liblz4)
    ->ArgName("text0_zeros1_random2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
