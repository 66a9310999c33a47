// Packed messages and the compressor table beside their references in this process, taking turns
// over rounds (bench_rounds.h; the figures are ratios of the times per call).
//
// Messages: a read reply carrying 2 MiB of data is built in place (the data lands in a reserved
// field, as a read would write it) and parsed back, against one memcpy of the same 2 MiB.
// Codecs: "lz4" at the system's acceleration packing and unpacking 1 MiB of text, zeros and
// random bytes, against liblz4's own calls on the same buffers and state; the "ratio_packed"
// counter is packed size over input size.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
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

using qv_bench::per_call;

// The reply built and parsed back against one memcpy of the same 2 MiB. The reference copy lands
// at the same offset from its block's start as the reply's data field (behind the root header,
// the field header and the name header of "data"), so both copies see the same source and
// destination alignment. The parse alone is shown as its time per call.
void BM_ReadReply(benchmark::State& st) {
  const auto& src = source();
  blob_buf b{};
  std::vector<uint8_t> dst(kData + 256);
  constexpr size_t kFieldOffset = 4 + 4 + 8;
  qv_bench::compare(st, {.what = "2 MiB read reply built and parsed vs memcpy", .rounds = 7},
                    per_call("reply",
                             [&] {
                               if (!build_reply(&b, src) || !parse_reply(&b))
                                 qv_bench::die("reply failed");
                               benchmark::ClobberMemory();
                             }),
                    per_call("memcpy", [&] {
                      std::memcpy(dst.data() + kFieldOffset, src.data(), kData);
                      benchmark::ClobberMemory();
                    }));
  blob_buf_free(&b);
}
BENCHMARK(BM_ReadReply)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_read_reply_parse(benchmark::State& st) {
  blob_buf b{};
  if (!build_reply(&b, source())) st.SkipWithError("reply failed");
  for (auto _ : st) {
    if (!parse_reply(&b)) st.SkipWithError("parse failed");
  }
  blob_buf_free(&b);
}
BENCHMARK(BM_read_reply_parse)->Unit(benchmark::kNanosecond);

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

std::vector<uint8_t> packed(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(static_cast<size_t>(zcomp_bound(in.size())));
  zcomp_ctx* zc = zcomp_open_name0("lz4");
  const int n = zcomp_pack(zc, in.data(), in.size(), out.data(), out.size());
  zcomp_close(zc);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

const char* const kKindText[] = {"text", "zeros", "random bytes"};

// Packing 1 MiB through the table against liblz4's own call on the same state and acceleration.
void BM_Pack(benchmark::State& st) {
  const auto& in = input(static_cast<int>(st.range(0)));
  zcomp_ctx* zc = zcomp_open_name0("lz4");
  std::vector<uint8_t> out(static_cast<size_t>(zcomp_bound(in.size())));
  lz4_ref ref;
  std::vector<uint8_t> ref_out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  int n = 0;
  const std::string what = std::string("lz4 pack of 1 MiB of ") + kKindText[st.range(0)] +
                           " vs liblz4";
  qv_bench::compare(
      st, {.what = what.c_str(), .rounds = 7},
      per_call("pack",
               [&] {
                 n = zcomp_pack(zc, in.data(), in.size(), out.data(), out.size());
                 benchmark::DoNotOptimize(n);
               }),
      per_call("liblz4", [&] {
        benchmark::DoNotOptimize(LZ4_compress_fast_extState(
            ref.aligned(), reinterpret_cast<const char*>(in.data()),
            reinterpret_cast<char*>(ref_out.data()), static_cast<int>(in.size()),
            static_cast<int>(ref_out.size()), ZCOMP_LZ4_ACCEL));
      }));
  st.counters["ratio_packed"] = static_cast<double>(n) / static_cast<double>(in.size());
  zcomp_close(zc);
}

// Unpacking the same against liblz4's safe decompression.
void BM_Unpack(benchmark::State& st) {
  const auto& in = input(static_cast<int>(st.range(0)));
  const std::vector<uint8_t> body = packed(in);
  zcomp_ctx* zc = zcomp_open_name0("lz4");
  std::vector<uint8_t> out(in.size());
  const std::string what = std::string("lz4 unpack of 1 MiB of ") + kKindText[st.range(0)] +
                           " vs liblz4";
  qv_bench::compare(
      st, {.what = what.c_str(), .rounds = 7},
      per_call("unpack",
               [&] {
                 if (zcomp_unpack(zc, body.data(), body.size(), out.data(), out.size()) !=
                     static_cast<int>(in.size()))
                   qv_bench::die("unpack failed");
                 benchmark::DoNotOptimize(out.data());
               }),
      per_call("liblz4", [&] {
        if (LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                                reinterpret_cast<char*>(out.data()),
                                static_cast<int>(body.size()),
                                static_cast<int>(out.size())) != static_cast<int>(in.size()))
          qv_bench::die("unpack failed");
        benchmark::DoNotOptimize(out.data());
      }));
  zcomp_close(zc);
}

}  // namespace

BENCHMARK(BM_Pack)
    ->ArgName("text0_zeros1_random2")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unpack)
    ->ArgName("text0_zeros1_random2")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return qv_bench::main_with_pal(argc, argv); }
