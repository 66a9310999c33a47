// Password forms and login keys: the stored form, the reversible copy, the login key with its
// shared prefix, and the constant-time comparison every check of them goes through.
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/pl_owner.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/hash/sha1.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_conv_hex.h"
#include "libpal/utils/rc4.h"
#include "libpwd/internal/pwd_int.h"
#include "libpwd/libpwd.h"

namespace {

constexpr std::string_view kStoredTag = "{SHA}";
// Base64 of a 20-byte digest: 27 characters and one "=".
constexpr size_t kDigestB64Len = 28;

qv::mutex g_prefix_mu;
std::array<char, LIBPWD_KEY_PREFIX_LEN + 1> g_prefix GUARDED_BY(g_prefix_mu) = std::to_array(LIBPWD_KEY_PREFIX_DEFAULT);

bool is_b64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

int pwd_ct_equal(std::string_view secret, std::string_view given) {
  // Every byte of secret is visited whatever given holds; bytes past the end of given compare
  // against 0, and the length difference is folded in at the end.
  unsigned diff = secret.size() == given.size() ? 0U : 1U;
  for (size_t i = 0; i < secret.size(); ++i) {
    const auto g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
    diff |= static_cast<unsigned char>(secret[i]) ^ g;
  }
  // Keeps the compiler from turning the loop into an early exit.
  __asm__ __volatile__("" : "+r"(diff));
  return diff == 0 ? 1 : 0;
}

int pwd_is_stored_form(std::string_view text) {
  if (text.size() != LIBPWD_HASH_LEN || text.substr(0, kStoredTag.size()) != kStoredTag) return 0;
  const std::string_view b64 = text.substr(kStoredTag.size());
  for (size_t i = 0; i + 1 < b64.size(); ++i) {
    if (!is_b64_char(static_cast<unsigned char>(b64[i]))) return 0;
  }
  if (b64.back() != '=') return 0;
  // Only the encoder's own text: the unused low bits of the last character are zero, so decoding
  // and encoding again gives the same characters.
  char copy[kDigestB64Len + 1];
  std::memcpy(copy, b64.data(), kDigestB64Len);
  copy[kDigestB64Len] = '\0';
  uint8_t digest[PL_SHA1_DIGEST_LEN + 4];
  if (str_base64_decode(copy, digest, sizeof(digest)) != static_cast<int>(PL_SHA1_DIGEST_LEN)) {
    return 0;
  }
  char again[PL_BASE64_ENCODE_LEN(PL_SHA1_DIGEST_LEN)];
  if (str_base64_encode(digest, PL_SHA1_DIGEST_LEN, again, sizeof(again)) !=
      static_cast<int>(kDigestB64Len)) {
    return 0;
  }
  return std::memcmp(again, copy, kDigestB64Len) == 0 ? 1 : 0;
}

int libpwd_hash_pwd(const char* passwd, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  if (passwd == nullptr || passwd[0] == '\0') return 0;
  if (size < LIBPWD_HASH_SIZE) return -1;
  uint8_t digest[PL_SHA1_DIGEST_LEN];
  pl_sha1_sum(passwd, std::strlen(passwd), digest);
  std::memcpy(out, kStoredTag.data(), kStoredTag.size());
  const int n =
      str_base64_encode(digest, sizeof(digest), out + kStoredTag.size(), size - kStoredTag.size());
  pl_wipe(digest, sizeof(digest));
  if (n != static_cast<int>(kDigestB64Len)) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

char* libpwd_hash_pwd_dup(const char* passwd) {
  char buf[256];
  if (libpwd_hash_pwd(passwd, buf, sizeof(buf)) != 0) return nullptr;
  return os_strdup(buf);
}

int libpwd_encode_pwd(const char* passwd, const char* key, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  if (key == nullptr || key[0] == '\0') return -1;
  const size_t n = passwd != nullptr ? std::strlen(passwd) : 0;
  if (n == 0) return 0;
  if (n >= 0x3FFFFFFF || size < PL_BASE64_ENCODE_LEN(n)) return -1;
  qv::heap_ptr<uint8_t> buf(static_cast<uint8_t*>(os_malloc(n)));
  if (!buf) return -1;
  pl_rc4_ctx rc4;
  pl_rc4_init(&rc4, reinterpret_cast<const uint8_t*>(key), std::strlen(key));
  pl_rc4_crypt(&rc4, reinterpret_cast<const uint8_t*>(passwd), buf.get(), n);
  pl_wipe(&rc4, sizeof(rc4));
  const int rc = str_base64_encode(buf.get(), n, out, size);
  pl_wipe(buf.get(), n);
  if (rc < 0) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int libpwd_pwd_decode(const char* copy, const char* key, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  if (copy == nullptr || key == nullptr || key[0] == '\0') return -1;
  const int n = str_base64_decode(copy, out, size);
  if (n <= 0 || static_cast<size_t>(n) >= size) {
    pl_wipe(out, size);
    return -1;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  pl_rc4_ctx rc4;
  pl_rc4_init(&rc4, reinterpret_cast<const uint8_t*>(key), std::strlen(key));
  pl_rc4_crypt(&rc4, bytes, bytes, static_cast<size_t>(n));
  pl_wipe(&rc4, sizeof(rc4));
  out[n] = '\0';
  return n;
}

int libpwd_key_prefix_set(const char* word) {
  if (word == nullptr || std::strlen(word) != LIBPWD_KEY_PREFIX_LEN) return -1;
  for (size_t i = 0; i < LIBPWD_KEY_PREFIX_LEN; ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    if (c <= 0x20 || c >= 0x7f) return -1;
  }
  const qv::lock lk(g_prefix_mu);
  std::memcpy(g_prefix.data(), word, LIBPWD_KEY_PREFIX_LEN + 1);
  return 0;
}

void libpwd_key_prefix_get(char* out) {
  if (out == nullptr) return;
  const qv::lock lk(g_prefix_mu);
  std::memcpy(out, g_prefix.data(), LIBPWD_KEY_PREFIX_LEN + 1);
}

int libpwd_build_key(const char* user, const char* passwd, const char* chal, char* out,
                     size_t size) {
  const bool ret = out != nullptr && size >= LIBPWD_KEY_SIZE;
  PL_CHK_ASSERT_T("pwd", ret, "ret != FALSE", -1);
  char prefix[LIBPWD_KEY_PREFIX_LEN + 1];
  libpwd_key_prefix_get(prefix);
  // The parts run through the digest one after the other, which gives the digest of their
  // concatenation without a copy of the password anywhere; the final step clears the context.
  pl_sha1_ctx sha;
  pl_sha1_init(&sha);
  for (const char* part : {static_cast<const char*>(prefix), user, passwd, chal}) {
    if (part != nullptr) pl_sha1_update(&sha, part, std::strlen(part));
  }
  uint8_t digest[PL_SHA1_DIGEST_LEN];
  pl_sha1_final(&sha, digest);
  const int64_t n = str_bin_encode_hex(digest, sizeof(digest), out, size);
  pl_wipe(digest, sizeof(digest));
  if (n != static_cast<int64_t>(LIBPWD_KEY_LEN)) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}
