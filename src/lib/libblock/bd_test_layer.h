// The suite's own layer of the device's stack, made by HACKING's recipe for a new layer and by
// nothing else: this file (its handle, its open reading its own option, the two slots it
// changes, its record and its descriptor "test" naming its option "test_xor") and its adding by
// the tests that use it; the daemon has no such layer. Every byte that passes it is XORed with
// the option's value (1 to 255), so a device that applied it twice, or not at all, reads other
// bytes than one that applied it once. The slots it leaves empty (size, control codes, packed
// blocks) pass through.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libpal/comm/verrmsg.h"

namespace bd_test {

struct xor_priv {
  bd_layer layer;  // first: the level below
  uint8_t mask;
};

// Its option, by its place in the descriptor.
enum xor_key : size_t { kMask };

// Reads its own option over the level below.
inline void* xor_open(const char*, bd_open_arg* arg) {
  const int v = arg->opts.num(kMask, 0);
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

inline constexpr bd_drv kXorLayer =
    bd_layer_record({.name = "test_xor", .open = xor_open, .close = xor_close, .read = xor_read,
                     .write = xor_write});

// Applies when the URL names its option.
inline constexpr bd_layer_desc kXorDesc = {.name = "test", .keys = {"test_xor"}, .record = &kXorLayer};

// Adds the layer to the stack once per process (as a module adds its layer at start).
inline void xor_layer_register() {
  static bool done = false;
  if (done) return;
  pl_errp e{};
  done = bd_layer_add(&kXorDesc, &e) == 0;
}

// bytes XORed with mask.
inline std::string xored(std::string bytes, uint8_t mask) {
  for (char& c : bytes) c = static_cast<char>(static_cast<uint8_t>(c) ^ mask);
  return bytes;
}

}  // namespace bd_test
