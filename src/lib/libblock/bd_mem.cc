// The memory-disk drivers: "mem", a sparse disk in process memory, and "kmem", a device that
// only announces a size. Both are named by "dev" URLs ("dev://umem_disk/?size=64M",
// "dev://kmem_disk/?size=50") whose "size" is a byte count, or 1 to 99 for that percentage of
// the available memory. The "kmem" device's one readable sector reads as zeros.
//
// A memory disk is sparse, and held on its opener's behalf in the caches' ledger under the
// opener's account (bd_caller.mem; the process's own for an open of the system's): the open
// charges its page table, each write the pages it makes, before anything is allocated, and the
// close gives everything back. A write whose new pages find no room in the user's share or the
// daemon's total is refused whole with -8 and the ledger's text, having changed nothing. A write
// its caller hands down in pieces is asked whole first (BD_CTL_WRITE_CHECK): that check takes the
// room of every page the whole write makes (mem_hold::reserve), and the pieces draw on it, so
// another writer of the same user cannot take it between two pieces and leave the write with a
// part of its bytes; what a write leaves of it goes back at the next check, when a piece is
// refused, and at the close.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/memory/mem_disk.h"
#include "libpal/os/os_host.h"
#include "libpal/string/str_url.h"
#include "liblog/liblog.h"

namespace {

bool host_is(const char* url, const char* host) {
  if (url_get_type(url) != 101) return false;
  char h[4096];
  return url_get_host(url, h) == 0 && strcmp(h, host) == 0;
}

int mem_probe(const char* url, uint32_t, void*) { return host_is(url, "umem_disk") ? 0 : 1; }
int kmem_probe(const char* url, uint32_t, void*) { return host_is(url, "kmem_disk") ? 0 : 1; }

// The "size" option; a value above INT64_MAX counts as negative.
int64_t query_size(const char* url) {
  const uint64_t v = url_get_query_size(url, "size", 0);
  return v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v);
}

}  // namespace

int64_t bd_image_ctl_answer(bd_dev* dev, int code, void* buf, size_t len, const char* model) {
  if (code == BD_CTL_ZKIND) {
    auto* v = arg_of<uint32_t>(buf, len);
    if (v != nullptr) {
      *v = 0;
      return 0;
    }
  } else if (code == BD_CTL_FILE_INFO) {
    auto* fi = arg_of<os_file_info>(buf, len);
    if (fi != nullptr) {
      *fi = os_file_info{};
      fi->type = BD_KIND_IMAGE;
      fi->size = dev->size;
      fi->sector_size = static_cast<uint32_t>(dev->sector_size);
      strncpy(fi->model, model, sizeof(fi->model) - 1);
      return 0;
    }
  } else {
    ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, nullptr);
    return -1;
  }
  ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "buffer too small for code %d", code);
  return -1;
}

namespace {

// ---- "mem" ----

// A memory disk and what it holds on whose account: its page table and record, and its pages.
struct mem_priv {
  mem_disk* disk = nullptr;
  mem_hold held;
};

mem_priv* mp(void* priv) { return static_cast<mem_priv*>(priv); }

// Refused as every allocation of this driver is: -8, with the ledger's text and key.
int no_room(bd_dev* dev) {
  dev->errp.code = VERR_NO_MEMORY;
  LOGD(BD_TAG, "%s\n", dev->errp.msg);
  return -1;
}

void* mem_open(const char* url, bd_open_arg* arg) {
  bd_dev* dev = arg->dev;
  int64_t size = query_size(url);
  if (size <= 0) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "failed to get mem disk size");
    return nullptr;
  }
  const uint64_t avail = os_mem_available();
  if (size < 100) {
    size = static_cast<int64_t>(static_cast<unsigned __int128>(size) * avail / 100);
    if (size == 0) {
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "failed to get kmem disk size");
      return nullptr;
    }
  } else if (avail == 0 || static_cast<uint64_t>(size) > avail) {
    // A client's URL must not make the daemon allocate without bound.
    LOGE(BD_TAG, "size=%lld avail=%lld size need <= avail\n", static_cast<long long>(size),
         static_cast<long long>(avail));
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, "size=%lld avail=%lld size need <= avail",
             static_cast<long long>(size), static_cast<long long>(avail));
    return nullptr;
  }
  const uint64_t table = mem_disk_table_cost(static_cast<uint64_t>(size));
  if (table == 0) {
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, "size=%lld: no memory disk of that size",
             static_cast<long long>(size));
    return nullptr;
  }
  std::unique_ptr<mem_priv> p{new (std::nothrow) mem_priv{}};
  if (p == nullptr) {
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  p->held.set_account(arg->caller != nullptr && arg->caller->mem != nullptr
                          ? arg->caller->mem
                          : mem_ledger_account(mem_ledger_caches(), nullptr));
  if (p->held.grow(table + sizeof(mem_priv), &dev->errp) != 0) {
    no_room(dev);
    return nullptr;
  }
  p->disk = mem_disk_alloc(static_cast<uint64_t>(size));
  if (p->disk == nullptr) {
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  dev->size = size;
  dev->kind = BD_KIND_IMAGE;
  return p.release();
}

int mem_close(void* priv) {
  mem_disk_free(mp(priv)->disk);
  delete mp(priv);  // its hold gives the table and the pages back
  return 0;
}

size_t clip(const bd_dev* dev, int64_t off, size_t len) {
  if (off < 0 || off >= dev->size) return 0;
  return static_cast<size_t>(std::min<uint64_t>(len, static_cast<uint64_t>(dev->size - off)));
}

int64_t mem_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  const size_t n = clip(dev, off, len);
  if (n == 0) return 0;
  return mem_disk_read(mp(priv)->disk, buf, n, static_cast<uint64_t>(off));
}

// What the pages a write of [off, off + n) would make cost.
uint64_t new_pages(const mem_disk* d, int64_t off, size_t n) {
  return mem_disk_absent(d, n, static_cast<uint64_t>(off)) * static_cast<uint64_t>(d->page_size);
}

int64_t mem_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len) {
  const size_t n = clip(dev, off, len);
  if (n == 0) return 0;
  mem_priv* p = mp(priv);
  const uint64_t cost = new_pages(p->disk, off, n);
  if (cost != 0 && p->held.grow(cost, &dev->errp) != 0) {
    // The write this piece belongs to is over: the room its check took goes back.
    p->held.unreserve();
    return no_room(dev);
  }
  const int64_t r = mem_disk_write(p->disk, buf, n, static_cast<uint64_t>(off));
  if (r < 0) {
    // The pages that could not be made are not held, nor the rest of the write's room.
    p->held.shrink(new_pages(p->disk, off, n));
    p->held.unreserve();
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
  }
  return r;
}

int64_t dev_size(bd_dev* dev, void*) { return dev->size; }

int64_t mem_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  if (code == BD_CTL_IDENT && buf != nullptr && len >= sizeof(bd_ident)) {
    // A memory disk belongs to the one handle that made it: no other writer to order with.
    *static_cast<bd_ident*>(buf) = bd_ident{BD_IDENT_NONE, 0, 0};
    return 0;
  }
  if (code == BD_CTL_WRITE_CHECK) {
    const auto* a = arg_of<bd_write_check>(buf, len);
    if (a == nullptr) return bd_image_ctl_answer(dev, code, buf, len, "bd_type=mem");
    // The pages the whole write would make, taken now for its pieces to draw on.
    const uint64_t cost = new_pages(mp(priv)->disk, a->offset, clip(dev, a->offset, a->length));
    if (mp(priv)->held.reserve(cost, &dev->errp) != 0) return no_room(dev);
    return 0;
  }
  return bd_image_ctl_answer(dev, code, buf, len, "bd_type=mem");
}

// ---- "kmem" ----

void* kmem_open(const char* url, bd_open_arg* arg) {
  bd_dev* dev = arg->dev;
  int64_t size = query_size(url);
  if (size <= 0) {
    LOGE(BD_TAG, "failed to get mem disk size\n");
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "failed to get mem disk size");
    return nullptr;
  }
  const uint64_t avail = os_mem_available();
  if (avail == 0) {
    LOGE(BD_TAG, "failed to get phy memory size\n");
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "failed to get phy memory size");
    return nullptr;
  }
  if (size < 100) {
    LOGD(BD_TAG, "memory Percentage mode\n");
    size = static_cast<int64_t>(static_cast<unsigned __int128>(size) * avail / 100);
  } else if (static_cast<uint64_t>(size) > avail) {
    LOGE(BD_TAG, "size=%lld avail=%lld size need <= avail\n", static_cast<long long>(size),
         static_cast<long long>(avail));
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, "size=%lld avail=%lld size need <= avail",
             static_cast<long long>(size), static_cast<long long>(avail));
    return nullptr;
  }
  void* p = os_malloc0(8);
  if (p == nullptr) {
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  dev->size = size;
  dev->kind = BD_KIND_IMAGE;
  return p;
}

int kmem_close(void* priv) {
  os_free(priv);
  return 0;
}

int64_t kmem_read(bd_dev* dev, void*, int64_t off, void* buf, size_t len) {
  const int32_t s = dev->sector_size > 0 ? dev->sector_size : 512;
  if (off == 0 && len == static_cast<size_t>(s)) {
    // The device has no bytes of its own: its sector reads as zeros, never as whatever the
    // caller's (reused) buffer held.
    memset(buf, 0, len);
    return s;
  }
  ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "kmem disk: only its first sector reads");
  return -1;
}

int64_t kmem_write(bd_dev* dev, void*, int64_t, const void*, size_t) {
  ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "kmem disk: writes fail");
  return -1;
}

int64_t kmem_ioctl(bd_dev* dev, void*, int code, void* buf, size_t len) {
  return bd_image_ctl_answer(dev, code, buf, len, "bd_type=kmem");
}

}  // namespace

const bd_drv bd_mem_drv = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = BD_DRV_MEM,
    .user = nullptr,
    .name = "mem",
    .exts = nullptr,
    .flag = 0,
    .layer = 0,
    .caps = 0,
    .probe = mem_probe,
    .open = mem_open,
    .close = mem_close,
    .read = mem_read,
    .bdrv_readz = nullptr,
    .write = mem_write,
    .bdrv_writez = nullptr,
    .size = dev_size,
    .ioctl = mem_ioctl,
    .exit = nullptr,
};

const bd_drv bd_kmem_drv = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = BD_DRV_KMEM,
    .user = nullptr,
    .name = "kmem",
    .exts = nullptr,
    .flag = 0,
    .layer = 0,
    .caps = BD_CAP_NO_DATA,
    .probe = kmem_probe,
    .open = kmem_open,
    .close = kmem_close,
    .read = kmem_read,
    .bdrv_readz = nullptr,
    .write = kmem_write,
    .bdrv_writez = nullptr,
    .size = dev_size,
    .ioctl = kmem_ioctl,
    .exit = nullptr,
};
