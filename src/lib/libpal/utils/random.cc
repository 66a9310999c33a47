// The three pseudo-random generators and the random texts. The states are plain process-wide
// words: the generators are documented as unlocked, and relaxed atomics keep concurrent draws
// free of data races without ordering costs.
#include "libpal/utils/random.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "libpal/basic/pl_check.h"

namespace {

constexpr uint64_t kLcgMul = 6364136223846793005ull;

std::atomic<uint64_t> g_rand_state{0};
std::atomic<uint64_t> g_xorshift_state{0x811c9dc5ull};

struct lagged_state {
  std::array<uint32_t, 31> words;
  uint32_t i;
  uint32_t j;
};

constexpr lagged_state lagged_seeded(uint64_t seed) {
  lagged_state st{};
  uint64_t s = seed;
  for (int k = 0; k < 31; ++k) {
    s = s * kLcgMul + 1;
    st.words[k] = static_cast<uint32_t>(s >> 32);
  }
  st.words[0] |= 1;
  st.i = 3;
  st.j = 0;
  return st;
}

// Before any seeding the words hold the LCG's values from its second on, as seeding with 1 gives.
lagged_state g_lagged = lagged_seeded(1);
static_assert(lagged_seeded(1).words[0] == 0x5851f42du &&
              lagged_seeded(1).words[1] == 0xc0b18ccfu && lagged_seeded(1).words[2] == 0xcbb5f646u);

}  // namespace

void os_srand(uint32_t seed) {
  g_rand_state.store(uint64_t{seed} - 1, std::memory_order_relaxed);
}

int32_t os_rand() {
  uint64_t s = g_rand_state.load(std::memory_order_relaxed) * kLcgMul + 1;
  g_rand_state.store(s, std::memory_order_relaxed);
  return static_cast<int32_t>(s >> 33);
}

void random_set_seed(uint64_t value) {
  g_xorshift_state.store(value - 1, std::memory_order_relaxed);
}

uint64_t random_next() {
  uint64_t x = g_xorshift_state.load(std::memory_order_relaxed);
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  g_xorshift_state.store(x, std::memory_order_relaxed);
  return x;
}

uint32_t random_next_u32() {
  return static_cast<uint32_t>(random_next());
}

uint32_t random_u32() {
  uint32_t hi = static_cast<uint32_t>(os_rand()) & 0xffff;
  uint32_t lo = static_cast<uint32_t>(os_rand()) & 0xffff;
  return (hi << 16) | lo;
}

uint64_t random_u64() {
  uint64_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 16) | (static_cast<uint64_t>(os_rand()) & 0xffff);
  return v;
}

uint32_t random_range(uint32_t low, uint32_t high) {
  PL_CHK_ASSERT("pal", low < high, low);
  // Rejection sampling: draws below 2^32 mod span would make the low residues more likely.
  const uint32_t span = high - low;
  const uint32_t reject_below = (0u - span) % span;
  uint32_t v;
  do {
    v = random_u32();
  } while (v < reject_below);
  return low + v % span;
}

char* random_str(const char* alphabet, char* buf, size_t size) {
  if (size == 0) return buf;
  const size_t n = std::strlen(alphabet);
  for (size_t k = 0; k + 1 < size; ++k) {
    buf[k] = n == 0 ? '\0' : alphabet[static_cast<uint32_t>(random_next()) % n];
  }
  buf[size - 1] = '\0';
  return buf;
}

char* random_str_alnum(char* buf, size_t size) {
  return random_str("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", buf, size);
}

char* random_str_hex(char* buf, size_t size) {
  return random_str("0123456789abcdef", buf, size);
}

char* random_str_printable(char* buf, size_t size) {
  return random_str(
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
      "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
      buf, size);
}

void pl_srandom(uint64_t seed) {
  g_lagged = lagged_seeded(seed);
}

uint32_t pl_random() {
  lagged_state& st = g_lagged;
  st.words[st.i] += st.words[st.j];
  uint32_t result = st.words[st.i] >> 1;
  st.i = (st.i + 1) % 31;
  st.j = (st.j + 1) % 31;
  return result;
}

int pl_random_fill(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}
