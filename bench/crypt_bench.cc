// The sector cipher against OpenSSL's AES-256-XTS in this process, both deciphering (or both
// enciphering) the same requests in place, taking turns over rounds (bench_rounds.h): OpenSSL
// works as `openssl speed -evp aes-256-xts -bytes 65536` does, one 64 KiB data unit per call on
// one core; ours in 512-byte units, on one worker (the calling thread) and over the process's
// pool (one worker per processor this process may use: 4 under `taskset -c 0-3`). Beside the
// pool, the same requests cut into as many independent threads as the pool has workers, none
// waiting for another: the most the processors give, the pool's limit.
//
// Through the block layer, a cached file (QV_BENCH_FILE_MIB MiB, 1024 unless set) is read and
// written in 1 MiB requests as an encrypted volume and as a plain device; the bounce buffer of
// encrypted writes against enciphering the caller's buffer in place.
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "libblock/bd.h"
#include "libcrypt/crypt_bs2.h"
#include "libcrypt/internal/crypt_aes.h"
#include "libpal/os/os_flags.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kPass = 512 * kMiB;  // bytes each side deciphers per round
constexpr int64_t kOpensslUnit = 64 << 10;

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

// A request buffer of len bytes, the same bytes for every side.
std::vector<uint8_t> request(int64_t len) { return std::vector<uint8_t>(len, 0x5a); }

// One pass of kPass bytes in requests of buf's size, at increasing device offsets.
template <typename F>
void pass(std::vector<uint8_t>& buf, F&& f) {
  const int64_t len = static_cast<int64_t>(buf.size());
  for (int64_t off = 0; off < kPass; off += len) f(off, buf.data(), len);
  benchmark::ClobberMemory();
}

// OpenSSL's AES-256-XTS on this thread, one 64 KiB data unit per call, the unit's number as its
// tweak (a key of two different halves: OpenSSL refuses equal ones).
class openssl_xts {
 public:
  explicit openssl_xts(bool decrypt) : decrypt_(decrypt), ctx_(EVP_CIPHER_CTX_new()) {
    for (int i = 0; i < 64; ++i) key_[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  ~openssl_xts() { EVP_CIPHER_CTX_free(ctx_); }
  void run(int64_t off, uint8_t* buf, int64_t len) {
    for (int64_t p = 0; p < len; p += kOpensslUnit) {
      uint8_t iv[16] = {};
      const uint64_t unit = static_cast<uint64_t>(off + p) / kOpensslUnit;
      for (int i = 0; i < 8; ++i) iv[i] = static_cast<uint8_t>(unit >> (8 * i));
      int n = 0;
      if (EVP_CipherInit_ex(ctx_, EVP_aes_256_xts(), nullptr, key_, iv, decrypt_ ? 0 : 1) != 1 ||
          EVP_CipherUpdate(ctx_, buf + p, &n, buf + p, static_cast<int>(kOpensslUnit)) != 1) {
        qv_bench::die("OpenSSL AES-256-XTS failed");
      }
    }
  }

 private:
  bool decrypt_;
  EVP_CIPHER_CTX* ctx_;
  uint8_t key_[64];
};

qv_bench::side openssl_side(bool decrypt, int64_t req, double target = 0) {
  auto x = std::make_shared<openssl_xts>(decrypt);
  auto buf = std::make_shared<std::vector<uint8_t>>(request(req));
  return qv_bench::timed_side(
      "openssl", [x, buf] { pass(*buf, [&](int64_t o, uint8_t* b, int64_t n) { x->run(o, b, n); }); },
      target);
}

// Ours on the calling thread with the given block step.
qv_bench::side one_worker_side(const char* name, aes_impl step, bool decrypt, int64_t req) {
  auto k = std::make_shared<keyed_ctx>(step);
  auto buf = std::make_shared<std::vector<uint8_t>>(request(req));
  return qv_bench::timed_side(name, [k, buf, decrypt] {
    pass(*buf, [&](int64_t off, uint8_t* b, int64_t n) {
      const uint64_t unit = static_cast<uint64_t>(off) / CIPHER_BS_UNIT;
      if (decrypt)
        cipher_xts_decrypt(b, n, unit, 0, k->c->keys, k->c->keys, k->c->kind);
      else
        cipher_xts_encrypt(b, n, unit, 0, k->c->keys, k->c->keys, k->c->kind);
    });
  });
}

qv_bench::compare_spec spec(const char* what, double target = 0) {
  return {.what = what, .target = target, .rounds = 7, .warm_up = true,
          .amount = static_cast<double>(kPass) / 1e9, .unit = "GB/s"};
}

void BM_xts_decrypt_one_worker(benchmark::State& st) {
  qv_bench::compare(st, spec("AES-XTS decrypt, one worker vs OpenSSL one core"),
                    one_worker_side("ours", aes_impl_best(), true, kMiB),
                    openssl_side(true, kMiB));
}
void BM_xts_encrypt_one_worker(benchmark::State& st) {
  qv_bench::compare(st, spec("AES-XTS encrypt, one worker vs OpenSSL one core"),
                    one_worker_side("ours", aes_impl_best(), false, kMiB),
                    openssl_side(false, kMiB));
}
void BM_xts_decrypt_mbedtls_step(benchmark::State& st) {
  if (!aes_impl_usable(AES_IMPL_MBEDTLS)) {
    st.SkipWithError("no mbed TLS step");
    return;
  }
  auto s = spec("AES-XTS decrypt, mbed TLS block step vs the processor's");
  s.rounds = 3;
  qv_bench::compare(st, s, one_worker_side("mbedtls", AES_IMPL_MBEDTLS, true, kMiB),
                    one_worker_side("best", aes_impl_best(), true, kMiB));
}

// The pool deciphering req-byte requests, against OpenSSL on one core (target) and against the
// same requests cut into one independent thread per pool worker (the processors' limit).
void pool_row(benchmark::State& st, const char* what, int64_t req, double target) {
  auto k = std::make_shared<keyed_ctx>(aes_impl_best());
  const int32_t workers = k->c->workers;
  auto buf = std::make_shared<std::vector<uint8_t>>(request(req));
  qv_bench::side pool = qv_bench::timed_side("pool", [k, buf] {
    pass(*buf, [&](int64_t off, uint8_t* b, int64_t n) { cipher_bs_decrypt(k->c, off, b, n); });
  });
  auto bufs = std::make_shared<std::vector<std::vector<uint8_t>>>();
  for (int32_t i = 0; i < workers; ++i) bufs->push_back(request(req / workers));
  qv_bench::side threads = qv_bench::timed_side("threads", [k, bufs] {
    std::vector<std::thread> ts;
    for (auto& b : *bufs) {
      ts.emplace_back([&k, &b] {
        pass(b, [&](int64_t off, uint8_t* p, int64_t n) {
          cipher_xts_decrypt(p, n, static_cast<uint64_t>(off) / CIPHER_BS_UNIT, 0, k->c->keys,
                             k->c->keys, k->c->kind);
        });
      });
    }
    for (auto& t : ts) t.join();
  });
  // Each thread deciphers a whole pass in requests of its share: as many bytes as the pool in all
  // times the workers, so its cost is divided by them.
  const auto per_pool_pass = [threads, workers] { return threads.round() / workers; };
  qv_bench::compare(st, spec(what),
                    {pool, openssl_side(true, req, target),
                     qv_bench::side{"threads (limit)", per_pool_pass}});
  st.counters["workers"] = workers;
}
void BM_xts_decrypt_pool_1M(benchmark::State& st) {
  pool_row(st, "AES-XTS decrypt, pool in 1 MiB requests vs", kMiB, 2.0);
}
void BM_xts_decrypt_pool_4M(benchmark::State& st) {
  pool_row(st, "AES-XTS decrypt, pool in 4 MiB requests vs", 4 * kMiB, 3.0);
}

// Encrypted writes of 1 MiB on one worker: enciphered from the caller's buffer into the bounce
// buffer, and copied into the bounce buffer then enciphered there, each against enciphering the
// caller's buffer in place (what a write without the bounce buffer would cost).
void BM_xts_write_bounce(benchmark::State& st) {
  auto k = std::make_shared<keyed_ctx>(aes_impl_best());
  auto src = std::make_shared<std::vector<uint8_t>>(request(kMiB));
  auto bounce = std::make_shared<std::vector<uint8_t>>(kMiB);
  const auto one_thread = [k](auto&& body) {
    // One worker, as in the one-worker rows: the pool would hide the copy's cost.
    const int32_t workers = k->c->workers;
    k->c->workers = 1;
    body();
    k->c->workers = workers;
  };
  qv_bench::side in_place = qv_bench::timed_side("in place", [k, src] {
    pass(*src, [&](int64_t off, uint8_t* b, int64_t n) {
      cipher_xts_encrypt(b, n, static_cast<uint64_t>(off) / CIPHER_BS_UNIT, 0, k->c->keys,
                         k->c->keys, k->c->kind);
    });
  });
  qv_bench::side to = qv_bench::timed_side("encrypt_to", [k, src, bounce, one_thread] {
    one_thread([&] {
      pass(*src, [&](int64_t off, uint8_t* b, int64_t n) {
        // Below the pool threshold it stays on this thread, as a 1 MiB write cut in 64 KiB.
        for (int64_t p = 0; p < n; p += 0x10000)
          cipher_bs_encrypt_to(k->c, off + p, b + p, bounce->data() + p, 0x10000);
      });
    });
  });
  qv_bench::side copy = qv_bench::timed_side("copy then in place", [k, src, bounce] {
    pass(*src, [&](int64_t off, uint8_t* b, int64_t n) {
      memcpy(bounce->data(), b, static_cast<size_t>(n));
      cipher_xts_encrypt(bounce->data(), n, static_cast<uint64_t>(off) / CIPHER_BS_UNIT, 0,
                         k->c->keys, k->c->keys, k->c->kind);
    });
  });
  qv_bench::compare(st, spec("AES-XTS 1 MiB write forms, in place vs"), {in_place, to, copy});
}

// Through the block layer: a cached file in 1 MiB requests.
std::string g_file;
const char* const kAes =
    "?alg=aes&key=0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

qv_bench::side volume_side(const char* name, const char* query, bool write, bool inplace) {
  (void)libblock_init();
  pl_errp e{};
  std::shared_ptr<bd_dev> d(bd_open2((g_file + query).c_str(), write ? OS_PF_RW : OS_PF_RO, &e),
                            [](bd_dev* p) {
                              if (p != nullptr) (void)bd_close(p);
                            });
  if (d == nullptr) qv_bench::die(std::string("open: ") + e.msg);
  auto k = std::make_shared<keyed_ctx>(aes_impl_best());
  auto buf = std::make_shared<std::vector<uint8_t>>(request(kMiB));
  return qv_bench::timed_side(name, [d, k, buf, write, inplace] {
    const int64_t size = bd_size(d.get());
    for (int64_t off = 0; off + kMiB <= size; off += kMiB) {
      if (inplace) cipher_bs_encrypt(k->c, off, buf->data(), kMiB);
      const int64_t n = write ? bd_pwrite(d.get(), buf->data(), kMiB, off)
                              : bd_pread(d.get(), buf->data(), kMiB, off);
      if (n != kMiB) qv_bench::die(std::string("volume: ") + bd_last_error(d.get()));
    }
  });
}

qv_bench::compare_spec volume_spec(const char* what) {
  return {.what = what, .rounds = 5, .warm_up = true,
          .amount = static_cast<double>(qv_bench::file_mib()) * kMiB / 1e9, .unit = "GB/s"};
}

void BM_volume_read(benchmark::State& st) {
  qv_bench::compare(st, volume_spec("volume read, encrypted vs plain"),
                    volume_side("encrypted", kAes, false, false),
                    volume_side("plain", "", false, false));
}
void BM_volume_write(benchmark::State& st) {
  qv_bench::compare(st, volume_spec("volume write, bounce buffer vs in place then plain"),
                    volume_side("bounce", kAes, true, false),
                    volume_side("in place", "", true, true));
}

}  // namespace

BENCHMARK(BM_xts_decrypt_one_worker)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xts_encrypt_one_worker)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xts_decrypt_mbedtls_step)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xts_decrypt_pool_1M)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xts_decrypt_pool_4M)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xts_write_bounce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_volume_read)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_volume_write)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  (void)pl_init();
  return qv_bench::main_with_cached_file(argc, argv, "crypt_bench", &g_file);
}
