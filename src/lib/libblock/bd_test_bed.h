// The test bed every block layer's tests reuse: a memory disk under a bad-sector layer (reads
// that touch a marked sector fail; everything else passes through to the disk below), and a
// std::vector shadow that the same reads and writes are applied to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/string/str_url.h"

namespace bd_test {

struct badsec_priv {
  bd_layer layer;  // first: the registry's pass-through slots find the disk below here
  std::set<int64_t> bad;  // 512-byte sector numbers
};

inline int badsec_probe(const char* url, uint32_t, void*) {
  char h[4096];
  return url_get_type(url) == 101 && url_get_host(url, h) == 0 && strcmp(h, "badsec_disk") == 0
             ? 0
             : 1;
}

// The memory disk below opens on the same device, as the layer's lower level.
inline void* badsec_open(const char* url, bd_open_arg* arg) {
  const uint64_t size = url_get_query_size(url, "size", 0);
  const std::string lower = "dev://umem_disk/?size=" + std::to_string(size);
  auto* p = new badsec_priv{};
  if (bd_open_lower(lower.c_str(), arg, &p->layer) != 0) {
    delete p;
    return nullptr;
  }
  arg->dev->kind = BD_KIND_IMAGE;
  return p;
}

// The disk below is closed with the device, after this level.
inline int badsec_close(void* priv) {
  delete static_cast<badsec_priv*>(priv);
  return 0;
}

inline int64_t badsec_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  auto* p = static_cast<badsec_priv*>(priv);
  for (int64_t s = off / 512; len > 0 && s <= (off + static_cast<int64_t>(len) - 1) / 512; ++s) {
    if (p->bad.count(s) != 0) {
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "bad sector %lld", static_cast<long long>(s));
      return -1;
    }
  }
  const bd_node& lo = p->layer.lower;
  return lo.drv->read(dev, lo.priv, off, buf, len);
}

// Only open, close and read: the registry fills write, size and ioctl with pass-through.
inline constexpr bd_drv kBadsecDrv = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = BD_DRV_PLUGIN,
    .user = nullptr,
    .name = "badsec",
    .exts = nullptr,
    .flag = 0,
    .layer = 1,
    .probe = badsec_probe,
    .open = badsec_open,
    .close = badsec_close,
    .read = badsec_read,
};

// Registers the layer once per process.
inline void badsec_register() {
  static bool done = false;
  if (done) return;
  pl_errp e{};
  done = bd_drv_register(&kBadsecDrv, &e) == 0;
}

inline std::set<int64_t>& bad_sectors(bd_dev* dev) {
  return static_cast<badsec_priv*>(dev->priv)->bad;
}

// Seeded random unaligned reads and writes on dev and on shadow (the device's window as bytes);
// returns a description of the first difference, "" when none.
inline std::string differential(bd_dev* dev, std::vector<uint8_t>& shadow, uint32_t seed,
                                int rounds, size_t max_len) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> buf;
  for (int i = 0; i < rounds; ++i) {
    const size_t len = 1 + rng() % max_len;
    const int64_t off = static_cast<int64_t>(rng() % (shadow.size() - len + 1));
    buf.resize(len);
    if (rng() % 2 == 0) {
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
      const int64_t r = bd_pwrite(dev, buf.data(), len, off);
      if (r != static_cast<int64_t>(len)) {
        return "write off=" + std::to_string(off) + " len=" + std::to_string(len) +
               " got=" + std::to_string(r) + " " + bd_last_error(dev);
      }
      memcpy(shadow.data() + off, buf.data(), len);
    } else {
      const int64_t r = bd_pread(dev, buf.data(), len, off);
      if (r != static_cast<int64_t>(len)) {
        return "read off=" + std::to_string(off) + " len=" + std::to_string(len) +
               " got=" + std::to_string(r) + " " + bd_last_error(dev);
      }
      if (memcmp(buf.data(), shadow.data() + off, len) != 0) {
        return "read differs at off=" + std::to_string(off) + " len=" + std::to_string(len);
      }
    }
  }
  return "";
}

// The same against the device's end: half of the requests start within max_len of the end (some
// past it), every offset and length a multiple of align. A read gives the bytes up to the end (0
// at or past it); a write changes only the bytes up to the end and gives their count. Returns a
// description of the first difference, "" when none.
inline std::string differential_edges(bd_dev* dev, std::vector<uint8_t>& shadow, uint32_t seed,
                                      int rounds, size_t max_len, size_t align = 1) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> buf;
  const int64_t size = static_cast<int64_t>(shadow.size());
  for (int i = 0; i < rounds; ++i) {
    const size_t len = (1 + rng() % max_len + align - 1) / align * align;
    int64_t off = rng() % 2 == 0 ? static_cast<int64_t>(rng() % shadow.size())
                                 : size - static_cast<int64_t>(rng() % max_len) +
                                       static_cast<int64_t>(rng() % 3 == 0 ? rng() % 2048 : 0);
    off = std::max<int64_t>(0, off) / static_cast<int64_t>(align) * static_cast<int64_t>(align);
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(len), std::max<int64_t>(0, size - off));
    buf.resize(len);
    const std::string at = " off=" + std::to_string(off) + " len=" + std::to_string(len) +
                           " size=" + std::to_string(size);
    if (rng() % 2 == 0) {
      for (auto& b : buf) b = static_cast<uint8_t>(rng());
      const int64_t r = bd_pwrite(dev, buf.data(), len, off);
      if (r != want) {
        return "write" + at + " got=" + std::to_string(r) + " want=" + std::to_string(want) +
               " " + bd_last_error(dev);
      }
      if (want > 0) memcpy(shadow.data() + off, buf.data(), static_cast<size_t>(want));
    } else {
      const int64_t r = bd_pread(dev, buf.data(), len, off);
      if (r != want) {
        return "read" + at + " got=" + std::to_string(r) + " want=" + std::to_string(want) +
               " " + bd_last_error(dev);
      }
      if (want > 0 && memcmp(buf.data(), shadow.data() + off, static_cast<size_t>(want)) != 0) {
        return "read differs" + at;
      }
    }
  }
  return "";
}

}  // namespace bd_test
