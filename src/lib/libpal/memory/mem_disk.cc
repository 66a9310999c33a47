// The memory disk: a page table over lazily allocated pages. The page size grows with the disk
// so that the table stays within 8 GiB.
#include "libpal/memory/mem_disk.h"

#include <algorithm>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/memory/internal/mem_disk_geom.h"
#include "liblog/liblog.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;
constexpr uint64_t kPiB = uint64_t{1} << 50;
constexpr uint64_t kMaxTable = uint64_t{1} << 33;

uint64_t pages_for(uint64_t size, uint64_t page) { return size / page + (size % page != 0 ? 1 : 0); }

}  // namespace

int64_t mem_disk_page_size_for(uint64_t size) {
  uint64_t page = size >= kPiB ? (16u << 20) : size >= kTiB ? (1u << 20) : size >= kGiB ? (256u << 10)
                                                                                           : (64u << 10);
  while (pages_for(size, page) > kMaxTable / sizeof(uint8_t*)) {
    if (page >= kGiB) return 0;
    page *= 2;
  }
  return static_cast<int64_t>(page);
}

mem_disk* mem_disk_alloc(uint64_t size) {
  int64_t page = mem_disk_page_size_for(size);
  if (page == 0) {
    LOGD("pal", "size=%lld page_size overflow", static_cast<long long>(size));
    return nullptr;
  }
  LOGD("pal", "size=%lld disk->page_size=%d", static_cast<long long>(size), static_cast<int>(page));
  auto* d = static_cast<mem_disk*>(os_malloc0(sizeof(mem_disk)));
  if (d == nullptr) return nullptr;
  d->page_count = pages_for(size, static_cast<uint64_t>(page));
  d->pages = static_cast<uint8_t**>(os_calloc(std::max<uint64_t>(d->page_count, 1), sizeof(uint8_t*)));
  if (d->pages == nullptr) {
    os_free(d);
    return nullptr;
  }
  d->size = size;
  d->page_size = static_cast<int32_t>(page);
  return d;
}

uint64_t mem_disk_table_cost(uint64_t size) {
  const int64_t page = mem_disk_page_size_for(size);
  if (page == 0) return 0;
  // At most 8 GiB of table: no wrap.
  return std::max<uint64_t>(pages_for(size, static_cast<uint64_t>(page)), 1) * sizeof(uint8_t*) +
         sizeof(mem_disk);
}

uint64_t mem_disk_absent(const mem_disk* d, uint64_t len, uint64_t off) {
  if (off >= d->size || len == 0) return 0;
  len = std::min(len, d->size - off);
  const auto ps = static_cast<uint64_t>(d->page_size);
  uint64_t absent = 0;
  for (uint64_t i = off / ps; i <= (off + len - 1) / ps; ++i) absent += d->pages[i] == nullptr;
  return absent;
}

void mem_disk_free(mem_disk* d) {
  if (d == nullptr) return;
  for (uint64_t i = 0; i < d->page_count; ++i) os_free(d->pages[i]);
  os_free(d->pages);
  os_free(d);
}

int64_t mem_disk_read(mem_disk* d, void* buf, uint64_t len, uint64_t off) {
  if (off >= d->size) return -1;
  len = std::min(len, d->size - off);
  const auto ps = static_cast<uint64_t>(d->page_size);
  auto* out = static_cast<uint8_t*>(buf);
  for (uint64_t done = 0; done < len;) {
    uint64_t pos = off + done;
    uint64_t in_page = pos % ps;
    uint64_t n = std::min(len - done, ps - in_page);
    const uint8_t* page = d->pages[pos / ps];
    if (page != nullptr) {
      std::memcpy(out + done, page + in_page, n);
    } else {
      std::memset(out + done, 0, n);
    }
    done += n;
  }
  return static_cast<int64_t>(len);
}

int64_t mem_disk_write(mem_disk* d, const void* data, uint64_t len, uint64_t off) {
  if (off >= d->size) return -1;
  len = std::min(len, d->size - off);
  const auto ps = static_cast<uint64_t>(d->page_size);
  if (len == 0) return 0;
  // Every page first: a write that finds no memory copies nothing.
  for (uint64_t i = off / ps; i <= (off + len - 1) / ps; ++i) {
    if (d->pages[i] == nullptr) {
      d->pages[i] = static_cast<uint8_t*>(os_malloc0(ps));
      if (d->pages[i] == nullptr) return -1;
    }
  }
  const auto* in = static_cast<const uint8_t*>(data);
  for (uint64_t done = 0; done < len;) {
    uint64_t pos = off + done;
    uint64_t in_page = pos % ps;
    uint64_t n = std::min(len - done, ps - in_page);
    std::memcpy(d->pages[pos / ps] + in_page, in + done, n);
    done += n;
  }
  return static_cast<int64_t>(len);
}
