// The cipher layer: AES-XTS over 512-byte units numbered from the device's start, below the
// window and above the sector read-modify-write, the write cache and the driver, which all see
// ciphertext. It declares its unit (BD_CTL_LIMITS) and refuses every request, and every write it
// is asked to check whole, that is not whole units at a known absolute offset. A read deciphers
// what came back in the caller's buffer; a write enciphers from the caller's buffer into the
// layer's bounce buffer, so the caller's bytes stay plain text. Packed blocks hold plain text and
// chained extent I/O bypasses it: both are refused on an encrypted device.
//
// Its options: "alg" (the algorithm) and "key" (hex), read and checked before anything of the
// device opens, so a wrong key opens (or creates) nothing.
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

// Its options, by their place in its descriptor.
enum cipher_key : size_t { kAlg, kKey };
// The data unit: every request a whole number of them at a known offset.
constexpr uint32_t kUnit = 512;

struct bd_cipher {
  bd_layer layer;  // first: the level below
  void* ctx = nullptr;
  // Enciphered writes: the ciphertext, grown to the largest write. Used under the device's lock
  // (a mirrored write hands the same buffer to a second member, a pattern write reuses its
  // buffer for every chunk, so the caller's buffer is never written).
  std::vector<uint8_t> bounce;
};

bd_cipher* cph(void* priv) { return static_cast<bd_cipher*>(priv); }

// Whole units at a known offset (-1, a positioned driver's own position, is none).
int unit_check(bd_dev* dev, size_t len, int64_t off) {
  if (len % kUnit != 0) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "len=%u crypt must 512 alignment",
             static_cast<unsigned>(len));
    return -1;
  }
  if (off < 0 || off % kUnit != 0) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "offset=%lld crypt must 512 alignment",
             static_cast<long long>(off));
    return -1;
  }
  return 0;
}

// The key text, wiped when it goes.
struct key_text {
  std::unique_ptr<char[]> p{new (std::nothrow) char[kUrlSize]};
  ~key_text() {
    if (p) pl_wipe(p.get(), kUrlSize);
  }
};

int64_t cph_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  if (unit_check(dev, len, off) != 0) return -1;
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
  if (unit_check(dev, len, off) != 0) return -1;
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

int64_t cph_readz(bd_dev* dev, void*, int64_t, void*, size_t, uint32_t*) {
  ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, "packed blocks on an encrypted device");
  return -1;
}

int64_t cph_writez(bd_dev* dev, void*, int64_t, const void*, size_t, uint32_t) {
  ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, "packed blocks on an encrypted device");
  return -1;
}

int64_t cph_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  switch (code) {
    case BD_CTL_CHAIN_READ:
    case BD_CTL_CHAIN_WRITE:
      ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, "chained extent I/O on an encrypted device");
      return -1;
    case BD_CTL_WRITE_CHECK: {
      const auto* a = arg_of<bd_write_check>(buf, len);
      if (a != nullptr && unit_check(dev, a->length, a->offset) != 0) {
        return -1;
      }
      break;
    }
    case BD_CTL_LIMITS: {
      auto* l = arg_of<bd_limits>(buf, len);
      if (l != nullptr) {
        // Units are powers of two: the larger of two holds both.
        if (l->unit < kUnit) l->unit = kUnit;
        l->packed = 0;
      }
      break;
    }
    default:
      break;
  }
  return bd_pass_ioctl(dev, priv, code, buf, len);
}

void cipher_drop(void* ctx) {
  const bd_cipher_ops* ops = bd_cipher_ops_get();
  if (ctx != nullptr && ops != nullptr) ops->close(ctx);
}

int cph_close(void* priv) {
  std::unique_ptr<bd_cipher> c(cph(priv));
  cipher_drop(c->ctx);
  return 0;
}

// Reads the "alg" and "key" options into *ctx: 0 with *ctx NULL when "alg" is absent, 0 with the
// cipher's context, or -1 with errp filled (a device of caps that holds no data, an unknown
// algorithm, a bad key). caps are the driver's.
int prepare(const bd_opts& o, uint32_t caps, void** ctx, pl_errp* errp) {
  *ctx = nullptr;
  char alg[64];
  o.text(kAlg, alg, sizeof(alg));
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
  o.text(kKey, hex.p.get(), kUrlSize);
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

// The cipher's handle from "alg" and "key" (the algorithm known, the key read and set, a device
// whose driver holds no data refused), before anything of the device opens.
void* cph_early(const char*, bd_open_arg* arg) {
  bd_dev* dev = arg->dev;
  void* ctx = nullptr;
  if (prepare(arg->opts, dev->drv->caps, &ctx, &dev->errp) != 0) return nullptr;
  auto* c = new (std::nothrow) bd_cipher{};
  if (c == nullptr) {
    cipher_drop(ctx);
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  c->ctx = ctx;
  return c;
}

// Over the level below, with the handle of the early step.
void* cph_open(const char* url, bd_open_arg* arg) {
  auto* c = cph(arg->early != nullptr ? arg->early : cph_early(url, arg));
  if (c != nullptr) c->layer.lower = arg->lower;
  return c;
}

// A device gets the cipher when its URL names an algorithm.
bool wants_cipher(const bd_stack_plan&, const bd_opts& o) {
  char alg[64];
  return o.text(kAlg, alg, sizeof(alg))[0] != '\0';
}

const bd_drv kCipherLayer = bd_layer_record({.name = "cipher",
                                             .open = cph_open,
                                             .close = cph_close,
                                             .read = cph_read,
                                             .bdrv_readz = cph_readz,
                                             .write = cph_write,
                                             .bdrv_writez = cph_writez,
                                             .ioctl = cph_ioctl});

}  // namespace

const bd_layer_desc bd_cipher_desc = {.name = "cipher",
                                      .keys = {"alg", "key"},
                                      .when = wants_cipher,
                                      .record = &kCipherLayer,
                                      .early = cph_early};
