// The cipher layer: AES-XTS over 512-byte units numbered from the device's start, below the
// window (which hands it whole units at known absolute offsets) and above the sector
// read-modify-write, the write cache and the driver, which all see ciphertext. A read deciphers
// what came back in the caller's buffer; a write enciphers from the caller's buffer into the
// layer's bounce buffer, so the caller's bytes stay plain text. Chained extent I/O is refused on
// an encrypted device.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libcrypt/crypt_bs2.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_url.h"

namespace {

constexpr size_t kUrlSize = 8192;

struct bd_cipher {
  bd_layer layer;  // first: the level below
  void* ctx = nullptr;
  // Enciphered writes: the ciphertext, grown to the largest write. Used under the device's lock
  // (a mirrored write hands the same buffer to a second member, a pattern write reuses its
  // buffer for every chunk, so the caller's buffer is never written).
  std::vector<uint8_t> bounce;
};

bd_cipher* cph(void* priv) { return static_cast<bd_cipher*>(priv); }

// The key text, wiped when it goes.
struct key_text {
  std::unique_ptr<char[]> p{new (std::nothrow) char[kUrlSize]};
  ~key_text() {
    if (p) pl_wipe(p.get(), kUrlSize);
  }
};

int64_t cph_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  bd_cipher* c = cph(priv);
  const bd_node& lo = c->layer.lower;
  const int64_t r = lo.drv->read(dev, lo.priv, off, buf, len);
  if (r >= 1 && bd_cipher_ops_get()->decrypt(c->ctx, off, buf, static_cast<size_t>(r)) != 0) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "decrypt failed");
    return -1;
  }
  return r;
}

int64_t cph_write(bd_dev* dev, void* priv, int64_t off, const void* data, size_t len) {
  bd_cipher* c = cph(priv);
  if (c->bounce.size() < len && !pl_border_void([&] { c->bounce.resize(len); })) {
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  const bd_cipher_ops* ops = bd_cipher_ops_get();
  int rc;
  if (ops->encrypt_to != nullptr) {
    rc = ops->encrypt_to(c->ctx, off, data, c->bounce.data(), len);
  } else {
    memcpy(c->bounce.data(), data, len);
    rc = ops->encrypt(c->ctx, off, c->bounce.data(), len);
  }
  if (rc != 0) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "encrypt failed");
    return -1;
  }
  return bd_pass_write(dev, priv, off, c->bounce.data(), len);
}

int64_t cph_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  if (code == BD_CTL_CHAIN_READ || code == BD_CTL_CHAIN_WRITE) {
    ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, "chained extent I/O on an encrypted device");
    return -1;
  }
  return bd_pass_ioctl(dev, priv, code, buf, len);
}

int cph_close(void* priv) {
  std::unique_ptr<bd_cipher> c(cph(priv));
  bd_cipher_drop(c->ctx);
  return 0;
}

}  // namespace

const bd_drv bd_cipher_layer = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = 0,
    .user = nullptr,
    .name = "cipher",
    .exts = nullptr,
    .flag = 0,
    .layer = 1,
    .caps = 0,
    .probe = nullptr,
    .open = nullptr,
    .close = cph_close,
    .read = cph_read,
    .bdrv_readz = bd_pass_readz,
    .write = cph_write,
    .bdrv_writez = bd_pass_writez,
    .size = bd_pass_size,
    .ioctl = cph_ioctl,
    .exit = nullptr,
};

int bd_cipher_prepare(const char* url, uint32_t caps, void** ctx, pl_errp* errp) {
  *ctx = nullptr;
  char alg[64];
  url_get_query_val(url, "alg", "", alg, sizeof(alg));
  if (alg[0] == '\0') return 0;
  if ((caps & BD_CAP_NO_DATA) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "KMEM_DISK Unsupported encryption");
    return -1;
  }
  const bd_cipher_ops* ops = bd_cipher_ops_get();
  if (ops == nullptr) {
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "Sector encryption (alg=%s) is not available", alg);
    return -1;
  }
  void* c = ops->open(alg, errp);
  if (c == nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", alg);
    return -1;
  }
  key_text hex;
  if (hex.p == nullptr) {
    ops->close(c);
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  url_get_query_val(url, "key", "", hex.p.get(), kUrlSize);
  // The key rule of the cipher: hex, at most 64 bytes, the first 32 used (a key of another length
  // is padded or cut, with a warning).
  uint8_t key[CIPHER_BS_KEY_BUF] = {};
  const int64_t got = cipher_bs_key_from_hex(hex.p.get(), key);
  int rc = 0;
  if (got <= 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER,
             "invalid encryption key (absent, odd length, not hex or longer than 64 bytes)");
    rc = -1;
  } else if (ops->set_key(c, key) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid encryption key");
    rc = -1;
  }
  pl_wipe(key, sizeof(key));
  if (rc != 0) {
    ops->close(c);
    return -1;
  }
  *ctx = c;
  return 0;
}

void bd_cipher_drop(void* ctx) {
  const bd_cipher_ops* ops = bd_cipher_ops_get();
  if (ctx != nullptr && ops != nullptr) ops->close(ctx);
}

int bd_cipher_push(bd_dev* dev, void* ctx) {
  auto* c = new (std::nothrow) bd_cipher{};
  if (c == nullptr) {
    bd_cipher_drop(ctx);
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  c->layer.lower = dev->top;
  c->ctx = ctx;
  dev->top = bd_node{&bd_cipher_layer, c};
  return 0;
}

bool bd_has_cipher(const bd_dev* dev) {
  bd_node n = dev->top;
  while (n.drv != nullptr && n.drv->layer != 0 && n.priv != nullptr) {
    if (n.drv == &bd_cipher_layer) return true;
    n = bd_lower(n.priv);
  }
  return false;
}
