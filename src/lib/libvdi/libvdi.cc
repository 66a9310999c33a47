// The VDI reader: header checks, the lazily loaded block map, reads and writes by block.
#include "libvdi/libvdi.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_full.h"
#include "libpal/os/os_file_owner.h"

namespace {

constexpr const char* kTag = "vdi";
using ull = unsigned long long;

// Header offsets (doc/formats/vdi.md).
constexpr size_t kOffSignature = 64;
constexpr size_t kOffBlocks = 340;
constexpr size_t kOffData = 344;
constexpr size_t kOffDisk = 368;
constexpr size_t kOffBlockSize = 376;
constexpr size_t kOffBlockExtra = 380;
constexpr size_t kOffBlockCount = 384;
constexpr size_t kOffAllocated = 388;
constexpr uint32_t kPageBytes = VDI_MAP_PAGE_ENTRIES * 4;

}  // namespace

struct vdi_handle {
  // What the handle holds in memory for its opener (the page table and the pages loaded).
  // Declared first, so that it gives the memory back after everything it counts is gone.
  mem_hold held;
  uint8_t head[VDI_HEAD_SIZE];
  qv::os_file_ptr file;
  pl_errp* errp = nullptr;
  uint64_t pos = 0;
  // Header values, checked at open.
  uint32_t off_blocks = 0;
  uint32_t off_data = 0;
  uint64_t cb_disk = 0;
  uint32_t cb_block = 0;
  uint32_t c_blocks = 0;
  uint32_t c_allocated = 0;
  // The block map, a page of VDI_MAP_PAGE_ENTRIES entries at a time: a page is made when it is
  // first needed (NULL until then), so the map costs what the reads have touched, whatever the
  // header declares.
  std::vector<qv::heap_ptr<uint32_t>> pages;
  std::vector<uint8_t> dirty_bitmap;  // one bit per map page: changed by a write
};

namespace {

int os_fail(vdi_handle* h) {
  const int eno = errno;
  ERRP_SET(h->errp, os_verr_get(eno), "%s", os_errno_msg(eno));
  return -1;
}

bool bit_get(const std::vector<uint8_t>& bm, uint32_t i) {
  return (bm[i / 8] >> (i % 8)) & 1;
}
void bit_set(std::vector<uint8_t>& bm, uint32_t i) {
  bm[i / 8] = static_cast<uint8_t>(bm[i / 8] | (1u << (i % 8)));
}

// Checks the header values against each other and the file; 0 or -1 (-147, logged).
int check_head(vdi_handle* h, uint64_t fsize) {
  const uint8_t* b = h->head;
  h->off_blocks = mem_get_u32(0, b, kOffBlocks);
  h->off_data = mem_get_u32(0, b, kOffData);
  h->cb_disk = mem_get_u64(0, b, kOffDisk);
  h->cb_block = mem_get_u32(0, b, kOffBlockSize);
  h->c_blocks = mem_get_u32(0, b, kOffBlockCount);
  h->c_allocated = mem_get_u32(0, b, kOffAllocated);
  const uint32_t extra = mem_get_u32(0, b, kOffBlockExtra);
  auto bad = [&](const char* what) {
    LOGE(kTag, "%s: cbDisk=%llu cbBlock=%u cBlocks=%u offBlocks=%u\n", what,
         static_cast<ull>(h->cb_disk), h->cb_block, h->c_blocks, h->off_blocks);
    ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD, "%s", what);
    return -1;
  };
  if (h->cb_block < 512 || !std::has_single_bit(h->cb_block))
    return bad("block size is no power of two of at least 512");
  if (extra != 0) return bad("per-block extra data is not supported");
  if (h->cb_disk > static_cast<uint64_t>(INT64_MAX)) return bad("disk size out of range");
  const uint64_t need = h->cb_disk / h->cb_block + (h->cb_disk % h->cb_block != 0 ? 1 : 0);
  if (h->c_blocks < need) return bad("block map smaller than the disk");
  uint64_t map_bytes = 0;
  if (__builtin_mul_overflow(uint64_t{h->c_blocks}, uint64_t{4}, &map_bytes) ||
      h->off_blocks < VDI_HEAD_SIZE || uint64_t{h->off_blocks} + map_bytes > fsize)
    return bad("block map outside the file");
  return 0;
}

vdi_handle* open_imp(const char* path, uint32_t flags, pl_errp* errp, vdi_file_open_fn fn,
                     void* user, mem_account* mem) {
  auto h = std::make_unique<vdi_handle>();
  h->held.set_account(mem);
  h->errp = errp;
  h->file.reset(fn != nullptr ? fn(user, path, flags, errp) : os_file_open(path, flags));
  if (!h->file) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, kTag, "Error opening file.\n");
    if (fn == nullptr) (void)os_fail(h.get());
    return nullptr;
  }
  const int64_t r = os_file_pread_full(h->file.get(), h->head, VDI_HEAD_SIZE, 0);
  if (r < 0) {
    (void)os_fail(h.get());
    return nullptr;
  }
  if (r != VDI_HEAD_SIZE || mem_get_u32(0, h->head, kOffSignature) != VDI_SIGNATURE) {
    LOGE(kTag, "Unexpected header size or the magic number has lost its magic.\n");
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, nullptr);
    return nullptr;
  }
  const int64_t fsize = os_file_size(h->file.get());
  if (fsize < 0) {
    (void)os_fail(h.get());
    return nullptr;
  }
  if (check_head(h.get(), static_cast<uint64_t>(fsize)) != 0) return nullptr;
  // The map fits in the file (checked above), and only its page table is made now.
  const size_t pages = (size_t{h->c_blocks} + VDI_MAP_PAGE_ENTRIES - 1) / VDI_MAP_PAGE_ENTRIES;
  const size_t bm = (pages + 7) / 8;
  if (h->held.grow(pages * sizeof(qv::heap_ptr<uint32_t>) + bm, errp) != 0) return nullptr;
  if (!pl_border_void([&] {
        h->pages.resize(pages);
        h->dirty_bitmap.assign(bm, 0);
      })) {
    LOGE(kTag, "Error allocating pageMap.\n");
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  return h.release();
}

// Loads map page p when it is not loaded yet; entries that cannot be read count as free. 0, or -1
// with the error record filled when the opener's account has no room for the page.
int load_page(vdi_handle* h, uint32_t page) {
  if (h->pages[page]) return 0;
  const uint32_t first = page * VDI_MAP_PAGE_ENTRIES;
  const uint32_t n = std::min(VDI_MAP_PAGE_ENTRIES, h->c_blocks - first);
  if (h->held.grow(size_t{n} * 4, h->errp) != 0) return -1;
  qv::heap_ptr<uint32_t> map(static_cast<uint32_t*>(os_malloc(size_t{n} * 4)));
  if (!map) {
    h->held.shrink(size_t{n} * 4);
    LOGE(kTag, "Error allocating pageMap.\n");
    ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  uint8_t raw[kPageBytes];
  const int64_t got = os_file_pread_full(h->file.get(), raw, size_t{n} * 4,
                              uint64_t{h->off_blocks} + uint64_t{page} * kPageBytes);
  const uint32_t whole = got < 0 ? 0 : static_cast<uint32_t>(got / 4);
  for (uint32_t i = 0; i < n; ++i)
    map.get()[i] = i < whole ? mem_get_u32(0, raw, size_t{i} * 4) : VDI_BLOCK_FREE;
  h->pages[page] = std::move(map);
  return 0;
}

uint32_t& map_entry(vdi_handle* h, uint32_t b) {
  return h->pages[b / VDI_MAP_PAGE_ENTRIES].get()[b % VDI_MAP_PAGE_ENTRIES];
}

// The map entry of block b (loaded on demand); -1 with the error record filled for an entry
// that names a block beyond the allocated ones, or a page without room.
int64_t block_entry(vdi_handle* h, uint32_t b) {
  if (load_page(h, b / VDI_MAP_PAGE_ENTRIES) != 0) return -1;
  const uint32_t e = map_entry(h, b);
  if (e >= VDI_BLOCK_ZERO) return e;
  if (e >= h->c_allocated) {
    LOGE(kTag, "block=%u entry=%u >= allocated=%u: damaged map\n", b, e, h->c_allocated);
    ERRP_SET(h->errp, VERR_INVALID_FILE_BABY, "block map entry beyond the allocated blocks");
    return -1;
  }
  return e;
}

uint64_t data_offset(const vdi_handle* h, uint32_t entry) {
  return uint64_t{h->off_data} + uint64_t{entry} * h->cb_block;
}

}  // namespace

vdi_handle* vdi_open(const char* path, uint32_t flags, pl_errp* errp) {
  return vdi_open2(path, flags, errp, nullptr, nullptr, nullptr);
}

vdi_handle* vdi_open2(const char* path, uint32_t flags, pl_errp* errp, vdi_file_open_fn fn,
                      void* user, mem_account* mem) {
  if (path == nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  return pl_border_open<vdi_handle>(errp,
                                    [&] { return open_imp(path, flags, errp, fn, user, mem); });
}

int64_t vdi_get_size(vdi_handle* h) {
  return static_cast<int64_t>(h->cb_disk);
}

int64_t vdi_seek(vdi_handle* h, int64_t off, int whence) {
  int64_t base = 0;
  if (whence == 1) base = static_cast<int64_t>(h->pos);
  else if (whence == 2) base = static_cast<int64_t>(h->cb_disk);
  else if (whence != 0) return -1;
  int64_t p = 0;
  if (__builtin_add_overflow(base, off, &p) || p < 0 || static_cast<uint64_t>(p) >= h->cb_disk) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  h->pos = static_cast<uint64_t>(p);
  return p;
}

int64_t vdi_read(vdi_handle* h, void* buf, size_t len) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    const uint64_t p = h->pos;
    const uint64_t in = p % h->cb_block;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(h->cb_block - in, len - done));
    int64_t e = VDI_BLOCK_FREE;
    if (p < h->cb_disk) e = block_entry(h, static_cast<uint32_t>(p / h->cb_block));
    if (e < 0) return -1;
    if (e >= VDI_BLOCK_ZERO) {
      std::memset(out + done, 0, n);
    } else {
      const int64_t r = os_file_pread_full(h->file.get(), out + done, n,
                                data_offset(h, static_cast<uint32_t>(e)) + in);
      if (r < 0) return os_fail(h);
      std::memset(out + done + r, 0, n - static_cast<size_t>(r));
    }
    done += n;
    h->pos += n;
  }
  return static_cast<int64_t>(len);
}

int64_t vdi_write(vdi_handle* h, const void* data, size_t len) {
  const auto* in_buf = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < len) {
    const uint64_t p = h->pos;
    if (p >= h->cb_disk) {
      ERRP_SET(h->errp, VERR_INVALID_PARAMETER, nullptr);
      return -1;
    }
    const auto b = static_cast<uint32_t>(p / h->cb_block);
    const uint64_t in = p % h->cb_block;
    const size_t n = static_cast<size_t>(
        std::min<uint64_t>({h->cb_block - in, len - done, h->cb_disk - p}));
    int64_t e = block_entry(h, b);
    if (e < 0) return -1;
    if (e >= VDI_BLOCK_ZERO) {
      if (h->c_allocated >= VDI_BLOCK_ZERO) {
        ERRP_SET(h->errp, VERR_TOO_MUCH_DATA, nullptr);
        return -1;
      }
      e = h->c_allocated;
      // The new block's zeros go where its data will live (after the last allocated block).
      static constexpr uint8_t kZero[65536] = {};
      const uint64_t at = data_offset(h, static_cast<uint32_t>(e));
      for (uint64_t z = 0; z < h->cb_block; z += sizeof kZero) {
        const size_t zn = static_cast<size_t>(std::min<uint64_t>(sizeof kZero, h->cb_block - z));
        if (os_file_pwrit_full(h->file.get(), kZero, zn, at + z) != 0) return os_fail(h);
      }
      map_entry(h, b) = static_cast<uint32_t>(e);
      ++h->c_allocated;
      mem_set_u32(0, h->head, kOffAllocated, h->c_allocated);
      bit_set(h->dirty_bitmap, b / VDI_MAP_PAGE_ENTRIES);
    }
    const uint64_t at = data_offset(h, static_cast<uint32_t>(e)) + in;
    if (os_file_pwrit_full(h->file.get(), in_buf + done, n, at) != 0) return os_fail(h);
    done += n;
    h->pos += n;
  }
  return static_cast<int64_t>(len);
}

int vdi_close(vdi_handle* h) {
  if (h == nullptr) return 0;
  std::unique_ptr<vdi_handle> own(h);
  int rc = 0;
  bool wrote = false;
  const uint32_t pages = (h->c_blocks + VDI_MAP_PAGE_ENTRIES - 1) / VDI_MAP_PAGE_ENTRIES;
  for (uint32_t page = 0; page < pages; ++page) {
    if (!bit_get(h->dirty_bitmap, page)) continue;
    const uint32_t first = page * VDI_MAP_PAGE_ENTRIES;
    const uint32_t n = std::min(VDI_MAP_PAGE_ENTRIES, h->c_blocks - first);
    uint8_t raw[kPageBytes];
    for (uint32_t i = 0; i < n; ++i) mem_set_u32(0, raw, size_t{i} * 4, map_entry(h, first + i));
    if (os_file_pwrit_full(h->file.get(), raw, size_t{n} * 4,
                 uint64_t{h->off_blocks} + uint64_t{page} * kPageBytes) != 0)
      rc = os_fail(h);
    wrote = true;
  }
  if (wrote && os_file_pwrit_full(h->file.get(), h->head, VDI_HEAD_SIZE, 0) != 0) rc = os_fail(h);
  return rc;
}
