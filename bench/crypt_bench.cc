// The sector cipher against OpenSSL's AES-256-XTS on one core ("openssl speed -evp aes-256-xts
// -bytes 65536", run in the same program run): 1 MiB requests over a 1 GiB volume, deciphered
// (reads) and enciphered (writes), by one worker (the calling thread), by the pool (one worker
// per processor), and with mbed TLS's block step. The bounce buffer of encrypted writes is
// measured as its three forms: in place, enciphered from the caller's buffer into the bounce
// buffer, and copied then enciphered in place.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "libcrypt/crypt_bs2.h"
#include "libcrypt/internal/crypt_aes.h"
#include "libblock/bd.h"
#include "libpal/os/os_flags.h"

namespace {

constexpr int64_t kRequest = 1 << 20;
constexpr int64_t kVolume = int64_t{1} << 30;

struct keyed_ctx {
  cipher_bs_ctx* c = nullptr;
  explicit keyed_ctx(aes_impl step) {
    (void)aes_impl_force(step);
    c = cipher_bs_open("aes");
    uint8_t key[CIPHER_BS_KEY_BUF] = {};
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    (void)cipher_bs_set_key(c, key);
    (void)aes_impl_force(-1);
  }
  ~keyed_ctx() { cipher_bs_free(c); }
};

std::vector<uint8_t>& request_buf() {
  static std::vector<uint8_t> b(kRequest, 0x5a);
  return b;
}

// One pass over the volume in 1 MiB requests per iteration.
template <typename F>
void volume_pass(benchmark::State& st, F&& f) {
  for (auto _ : st) {
    for (int64_t off = 0; off < kVolume; off += kRequest) f(off);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * kVolume);
}

void one_worker(benchmark::State& st, aes_impl step, bool decrypt) {
  if (!aes_impl_usable(step)) {
    st.SkipWithError("block step not on this processor");
    return;
  }
  keyed_ctx k(step);
  uint8_t* b = request_buf().data();
  volume_pass(st, [&](int64_t off) {
    if (decrypt)
      cipher_xts_decrypt(b, kRequest, static_cast<uint64_t>(off) / 512, 0, k.c->keys, k.c->keys,
                         k.c->kind);
    else
      cipher_xts_encrypt(b, kRequest, static_cast<uint64_t>(off) / 512, 0, k.c->keys, k.c->keys,
                         k.c->kind);
  });
}

void BM_xts_decrypt_one_worker(benchmark::State& st) { one_worker(st, aes_impl_best(), true); }
BENCHMARK(BM_xts_decrypt_one_worker)->Unit(benchmark::kMillisecond);
void BM_xts_encrypt_one_worker(benchmark::State& st) { one_worker(st, aes_impl_best(), false); }
BENCHMARK(BM_xts_encrypt_one_worker)->Unit(benchmark::kMillisecond);
void BM_xts_decrypt_one_worker_mbedtls(benchmark::State& st) {
  one_worker(st, AES_IMPL_MBEDTLS, true);
}
BENCHMARK(BM_xts_decrypt_one_worker_mbedtls)->Unit(benchmark::kMillisecond)->Iterations(1);

void pool(benchmark::State& st, bool decrypt) {
  keyed_ctx k(aes_impl_best());
  uint8_t* b = request_buf().data();
  st.counters["workers"] = k.c->workers;
  volume_pass(st, [&](int64_t off) {
    if (decrypt)
      cipher_bs_decrypt(k.c, off, b, kRequest);
    else
      cipher_bs_encrypt(k.c, off, b, kRequest);
  });
}
void BM_xts_decrypt_pool(benchmark::State& st) { pool(st, true); }
BENCHMARK(BM_xts_decrypt_pool)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_xts_encrypt_pool(benchmark::State& st) { pool(st, false); }
BENCHMARK(BM_xts_encrypt_pool)->Unit(benchmark::kMillisecond)->UseRealTime();

// Encrypted writes of 1 MiB on one worker: 0 in place (the caller's buffer changed), 1 from the
// caller's buffer into the bounce buffer, 2 copied into the bounce buffer, then in place.
void BM_xts_write_bounce(benchmark::State& st) {
  keyed_ctx k(aes_impl_best());
  std::vector<uint8_t> bounce(kRequest);
  uint8_t* src = request_buf().data();
  const int64_t form = st.range(0);
  // One worker, as in the one-worker figures: the pool would hide the copy's cost.
  const int32_t workers = k.c->workers;
  k.c->workers = 1;
  volume_pass(st, [&](int64_t off) {
    const uint64_t unit = static_cast<uint64_t>(off) / 512;
    if (form == 0) {
      cipher_xts_encrypt(src, kRequest, unit, 0, k.c->keys, k.c->keys, k.c->kind);
    } else if (form == 1) {
      // The bounce path below the pool threshold is xts from src to dst; over one request
      // cut in 64 KiB calls it stays on this thread.
      for (int64_t p = 0; p < kRequest; p += 0x10000)
        cipher_bs_encrypt_to(k.c, off + p, src + p, bounce.data() + p, 0x10000);
    } else {
      memcpy(bounce.data(), src, kRequest);
      cipher_xts_encrypt(bounce.data(), kRequest, unit, 0, k.c->keys, k.c->keys, k.c->kind);
    }
  });
  k.c->workers = workers;
}
BENCHMARK(BM_xts_write_bounce)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// OpenSSL's own figure for one core, 64 KiB buffers, in bytes per second.
void BM_openssl_speed_aes256xts_one_core(benchmark::State& st) {
  double bps = 0;
  for (auto _ : st) {
    std::string out;
    if (!qv_bench::run_tool({"openssl", "speed", "-evp", "aes-256-xts", "-bytes", "65536",
                             "-seconds", "3"},
                            &out)) {
      st.SkipWithError("openssl speed failed");
      return;
    }
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("AES-256-XTS", 0) != 0 && line.rfind("aes-256-xts", 0) != 0) continue;
      std::istringstream f(line);
      std::string name, k;
      f >> name >> k;
      bps = std::strtod(k.c_str(), nullptr) * 1000.0;
    }
  }
  st.counters["bytes_per_second"] = bps;
}
BENCHMARK(BM_openssl_speed_aes256xts_one_core)->Iterations(1)->Unit(benchmark::kMillisecond);

// Through the block layer: a 1 GiB cached file read and written in 1 MiB requests as an encrypted
// volume (the pool deciphers and enciphers; writes go through the device's bounce buffer), as a
// plain device, and written plain after enciphering the caller's buffer in place (the cost of a
// write without the bounce buffer).
std::string g_file;

void volume(benchmark::State& st, const char* query, bool write, bool inplace) {
  (void)libblock_init();
  pl_errp e{};
  bd_dev* d = bd_open2((g_file + query).c_str(), write ? OS_PF_RW : OS_PF_RO, &e);
  if (d == nullptr) {
    st.SkipWithError(e.msg);
    return;
  }
  keyed_ctx k(aes_impl_best());
  uint8_t* b = request_buf().data();
  const int64_t size = bd_size(d);
  for (auto _ : st) {
    for (int64_t off = 0; off + kRequest <= size; off += kRequest) {
      if (inplace) cipher_bs_encrypt(k.c, off, b, kRequest);
      const int64_t n = write ? bd_pwrite(d, b, kRequest, off) : bd_pread(d, b, kRequest, off);
      if (n != kRequest) {
        st.SkipWithError(bd_last_error(d));
        break;
      }
    }
  }
  st.SetBytesProcessed(st.iterations() * size);
  (void)bd_close(d);
}

const char* const kAes = "?alg=aes&key=0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
void BM_volume_read_encrypted(benchmark::State& st) { volume(st, kAes, false, false); }
BENCHMARK(BM_volume_read_encrypted)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_volume_read_plain(benchmark::State& st) { volume(st, "", false, false); }
BENCHMARK(BM_volume_read_plain)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_volume_write_encrypted_bounce(benchmark::State& st) { volume(st, kAes, true, false); }
BENCHMARK(BM_volume_write_encrypted_bounce)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_volume_write_inplace_then_plain(benchmark::State& st) { volume(st, "", true, true); }
BENCHMARK(BM_volume_write_inplace_then_plain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  (void)pl_init();
  return qv_bench::main_with_cached_file(argc, argv, "crypt_bench", &g_file);
}
