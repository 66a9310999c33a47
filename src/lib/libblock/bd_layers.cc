// What the block layer takes from the modules below it, registered with its seams at
// libblock_init: the partition reader (it scans the device through bd_pread, so tables inside
// images, remote disks and encrypted volumes are found alike; a volume becomes the window) and
// the sector cipher's operations (AES-XTS over 512-byte units, which the cipher layer runs).
#include <cstdio>
#include <cstring>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libcrypt/crypt_bs2.h"
#include "libpal/comm/verror.h"
#include "libpart/libpart.h"
#include "liblog/liblog.h"

namespace {

// ---- Partitions ----

void* part_open(const char* path, uint32_t flags, char* err) {
  return bd_open_msg(path, flags, err);
}
int part_close(void* dev) { return bd_close(static_cast<bd_dev*>(dev)); }
int64_t part_pread(void* dev, void* buf, size_t len, int64_t off) {
  return bd_pread(static_cast<bd_dev*>(dev), buf, len, off);
}
int part_info(void* dev, int64_t* size, uint32_t* sector_size, char* model, size_t model_size) {
  bd_info info{};
  if (bd_get_info2(static_cast<bd_dev*>(dev), &info) != 0) return -1;
  *size = info.size;
  *sector_size = info.sector_size;
  snprintf(model, model_size, "%s", info.info);
  return 0;
}
const char* part_error(void* dev) { return bd_last_error(static_cast<bd_dev*>(dev)); }

// A driver that announces a size and holds no data ("kmem") has no partition table to scan.
bool part_holds_data(const char* path) { return (bd_drv_caps_of(path) & BD_CAP_NO_DATA) == 0; }

const part_dev_ops kPartOps = {.open = part_open,
                               .close = part_close,
                               .pread = part_pread,
                               .info = part_info,
                               .last_error = part_error,
                               .holds_data = part_holds_data};

// "vol_idx": the device is opened again without a window through the opener's own checks, its
// table scanned, and the volume's start and size in bytes handed back.
int part_get_vol(const char* url, int vol_idx, const bd_caller* caller, int64_t* start,
                 int64_t* size, pl_errp* errp) {
  pl_errp e{};
  bd_dev* dev = bd_open2s(url, PART_OPEN_FLAGS, caller, &e);
  if (dev == nullptr) {
    LOGD("part", "open [%s] error: %s\n", url, errp_get_msg(&e));
    errp_set_from(errp, &e);
    return -1;
  }
  char err[PART_ERR_SIZE] = {};
  int rc = -1;
  bd_info info{};
  if (bd_get_info2(dev, &info) != 0) {
    snprintf(err, sizeof err, "%s", bd_last_error(dev));
  } else {
    part_list list;
    rc = libpart_scan(dev, &kPartOps, info.size, info.sector_size, info.info,
                      part_holds_data(url), &list, err);
    if (rc == 0) {
      part_range r{};
      rc = libpart_vol_of(&list, vol_idx, &r, err);
      *start = r.start;
      *size = r.size;
      part_list_free(&list);
    }
  }
  (void)bd_close(dev);
  if (rc != 0) ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s", err);
  return rc == 0 ? 0 : -1;
}

// ---- The sector cipher ----

void* cipher_open(const char* alg, pl_errp*) { return cipher_bs_open(alg); }
int cipher_key(void* c, const uint8_t key[64]) {
  uint8_t k[CIPHER_BS_KEY_BUF];
  memcpy(k, key, sizeof k);
  return cipher_bs_set_key(static_cast<cipher_bs_ctx*>(c), k);  // wipes k
}
int cipher_encrypt(void* c, int64_t off, void* buf, size_t len) {
  cipher_bs_encrypt(static_cast<cipher_bs_ctx*>(c), off, static_cast<uint8_t*>(buf),
                    static_cast<int64_t>(len));
  return 0;
}
int cipher_decrypt(void* c, int64_t off, void* buf, size_t len) {
  cipher_bs_decrypt(static_cast<cipher_bs_ctx*>(c), off, static_cast<uint8_t*>(buf),
                    static_cast<int64_t>(len));
  return 0;
}
int cipher_encrypt_to(void* c, int64_t off, const void* src, void* dst, size_t len) {
  cipher_bs_encrypt_to(static_cast<cipher_bs_ctx*>(c), off, static_cast<const uint8_t*>(src),
                       static_cast<uint8_t*>(dst), static_cast<int64_t>(len));
  return 0;
}
void cipher_close(void* c) { cipher_bs_free(static_cast<cipher_bs_ctx*>(c)); }

const bd_cipher_ops kCipherOps = {.open = cipher_open,
                                  .set_key = cipher_key,
                                  .encrypt = cipher_encrypt,
                                  .decrypt = cipher_decrypt,
                                  .close = cipher_close,
                                  .encrypt_to = cipher_encrypt_to};

}  // namespace

void bd_layers_register() {
  libpart_set_dev_ops(&kPartOps);
  bd_part_register(part_get_vol);
  bd_cipher_register(&kCipherOps);
}
