// The suite's own layer of the device's stack, made by HACKING's recipe for a new layer and by
// nothing else: this file (its handle, its open reading its own option, the two slots it
// changes), its row "test" in the stack's table (bd_stack.cc, naming its option "test_xor") and
// its registration by the row's name. Every byte that passes it is XORed with the option's value
// (1 to 255), so a device that applied it twice, or not at all, reads other bytes than one that
// applied it once. The slots it leaves empty (size, control codes, packed blocks) pass through.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/string/str_url.h"

namespace bd_test {

struct xor_priv {
  bd_layer layer;  // first: the level below
  uint8_t mask;
};

// Reads its own option over the level below.
inline void* xor_open(const char* url, bd_open_arg* arg) {
  const int v = url_get_query_int(url, "test_xor", 0);
  if (v < 1 || v > 255) {
    ERRP_SET(&arg->dev->errp, VERR_INVALID_PARAMETER, "test_xor=%d: 1 to 255", v);
    return nullptr;
  }
  auto* p = new (std::nothrow) xor_priv{{arg->lower}, static_cast<uint8_t>(v)};
  if (p == nullptr) ERRP_SET(&arg->dev->errp, VERR_NO_MEMORY, nullptr);
  return p;
}

// Only its own state: the level below is closed after it.
inline int xor_close(void* priv) {
  delete static_cast<xor_priv*>(priv);
  return 0;
}

inline int64_t xor_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  const auto* p = static_cast<const xor_priv*>(priv);
  const bd_node& lo = p->layer.lower;
  const int64_t r = lo.drv->read(dev, lo.priv, off, buf, len);
  for (int64_t i = 0; i < r; ++i) static_cast<uint8_t*>(buf)[i] ^= p->mask;
  return r;
}

inline int64_t xor_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len) {
  const auto* p = static_cast<const xor_priv*>(priv);
  const bd_node& lo = p->layer.lower;
  std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[len > 0 ? len : 1]);
  if (!b || lo.drv->write == nullptr) {
    ERRP_SET(&dev->errp, b ? VERR_NOT_IMPLEMENTED : VERR_NO_MEMORY, nullptr);
    return -1;
  }
  memcpy(b.get(), buf, len);
  for (size_t i = 0; i < len; ++i) b[i] ^= p->mask;
  return lo.drv->write(dev, lo.priv, off, b.get(), len);
}

inline constexpr bd_drv kXorLayer = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = 0,
    .user = nullptr,
    .name = "test_xor",
    .exts = nullptr,
    .flag = 0,
    .layer = 1,
    .caps = 0,
    .probe = nullptr,
    .open = xor_open,
    .close = xor_close,
    .read = xor_read,
    .write = xor_write,
};

// Registers the layer for its row once per process (as a module registers its layer at start).
inline void xor_layer_register() {
  static bool done = false;
  if (done) return;
  pl_errp e{};
  done = bd_layer_register("test", &kXorLayer, &e) == 0;
}

// bytes XORed with mask.
inline std::string xored(std::string bytes, uint8_t mask) {
  for (char& c : bytes) c = static_cast<char>(static_cast<uint8_t>(c) ^ mask);
  return bytes;
}

}  // namespace bd_test
