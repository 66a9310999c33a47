// Convenience forms over MD5: the digest of a text as hex, and of a whole file.
#include "libpal/hash/internal/whole_file.h"
#include "libpal/hash/md5.h"
#include "libpal/string/str_conv_hex.h"

char* pl_md5_str(const char* text, char* out) {
  out[0] = '\0';
  if (text == nullptr || text[0] == '\0') return out;
  uint8_t digest[PL_MD5_DIGEST_LEN];
  size_t len = 0;
  while (text[len] != '\0') ++len;
  pl_md5_sum(text, len, digest);
  (void)str_bin_encode_hex(digest, PL_MD5_DIGEST_LEN, out, 2 * PL_MD5_DIGEST_LEN + 1);
  return out;
}

int pl_md5_file(const char* path, uint8_t* out) {
  pl_md5_ctx ctx;
  pl_md5_init(&ctx);
  auto sink = [](void* arg, const uint8_t* p, size_t n) {
    pl_md5_update(static_cast<pl_md5_ctx*>(arg), p, n);
  };
  if (pl_hash::read_whole_file(path, sink, &ctx, sizeof ctx) != 0) return -1;
  pl_md5_final(&ctx, out);
  return 0;
}

int pl_md5_file_str(const char* path, char* out) {
  out[0] = '\0';
  uint8_t digest[PL_MD5_DIGEST_LEN];
  int ret = pl_md5_file(path, digest);
  if (ret < 0) return ret;
  (void)str_bin_encode_hex(digest, PL_MD5_DIGEST_LEN, out, 2 * PL_MD5_DIGEST_LEN + 1);
  return 0;
}
