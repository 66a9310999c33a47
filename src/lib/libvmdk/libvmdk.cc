// The streamOptimized VMDK writer: header and layout, grains deflated one at a time and appended
// with their markers, and the finishing step that makes the stream readable or resumable.
#include "libvmdk/libvmdk.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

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
#include "libpal/os/os_flags.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/random.h"

namespace {

constexpr const char* kTag = "tag";
using ll = long;
constexpr uint64_t kSector = 512;
constexpr uint32_t kFlags = 0x30001;  // new-line test, compressed grains, markers
constexpr uint32_t kFlagNl = 0x1;
constexpr uint32_t kFlagCompressed = 0x10000;
constexpr uint32_t kFlagMarkers = 0x20000;
// A layout whose grain directory and tables would take more of the file than this is refused.
constexpr uint64_t kTablesMax = uint64_t{512} << 20;
// The grain tables are one array of u32 entries over all tables (a table's entries fill whole
// sectors). In memory they are held in pages of this many entries, and only the pages that name
// a grain: the writer holds what it has written, not what the capacity declares.
constexpr uint64_t kPageEntries = 1024;
constexpr uint64_t kPageBytes = kPageEntries * 4;
// What a page costs beside its entries (its node in the map).
constexpr uint64_t kPageNode = 64;
// The directory and tables are read and written through a buffer of this size.
constexpr size_t kIoChunk = 64 * 1024;
// What deflate holds at the default window and memory level (zlib's own figure, with room for
// its state).
constexpr uint64_t kDeflateMem = (uint64_t{1} << 17) + (uint64_t{1} << 17) + 8192;
constexpr uint64_t kSectorMax = 0xFFFFFFFFu;  // sector numbers in the tables are u32

// Header offsets (doc/formats/vmdk.md).
constexpr size_t kOffVersion = 4, kOffFlags = 8, kOffCapacity = 12, kOffGrain = 20,
                 kOffDescOff = 28, kOffDescSize = 36, kOffGtEntries = 44, kOffRgd = 48,
                 kOffGd = 56, kOffOverhead = 64, kOffUnclean = 72, kOffNl = 73, kOffAlg = 77,
                 kOffWritten = 79, kOffNextFree = 87, kOffLevel = 91;

uint64_t div_up(uint64_t a, uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

struct vmdk_writer {
  // What the writer holds in memory for its opener (its grain and output buffers, deflate's state
  // and the pages of the grain tables), charged before it is allocated. Declared first, so that
  // it gives the memory back after everything it counts is gone.
  mem_hold held;
  // Header fields.
  uint32_t version = 3;
  uint32_t flags = kFlags;
  uint64_t capacity = 0;
  uint64_t grain_sectors = VMDK_GRAIN_SECTORS;
  uint64_t desc_offset = VMDK_DESC_SECTOR;
  uint64_t desc_size = VMDK_DESC_SECTORS;
  uint32_t gt_entries = VMDK_GT_ENTRIES;
  uint64_t gd_offset = VMDK_GD_SECTOR;
  uint64_t overhead = 0;
  // Layout.
  uint64_t grains = 0;
  uint64_t full_grains = 0;
  uint64_t last_bytes = 0;  // bytes of the last, partial grain (0: none)
  uint64_t tables = 0;
  uint64_t gd_sectors = 0;
  uint64_t gt_sectors = 0;  // per table
  // Pages of the grain tables that name a grain (page number -> kPageEntries entries); a grain
  // not in them was never written.
  std::map<uint64_t, qv::heap_ptr<uint32_t>> gt_pages;
  uint64_t next_free = 0;  // sector
  qv::os_file_ptr file;
  std::string name;
  pl_errp* errp = nullptr;
  bool created = false;
  bool complete = false;
  uint64_t grain_bytes = 0;
  uint64_t fsize = 0;
  uint64_t w_offset = 0;
  int level = 0;
  int64_t cur = -1;  // grain being filled
  qv::heap_ptr<uint8_t> grain;
  uint64_t rs = 0, re = 0;  // written range in the grain
  z_stream zs{};
  bool zs_init = false;
  qv::heap_ptr<uint8_t> out;
  uint64_t out_size = 0;

  ~vmdk_writer() {
    if (zs_init) (void)deflateEnd(&zs);
  }
  // The grain table entry of grain g (0: never written).
  uint32_t gt_get(uint64_t g) const {
    const auto it = gt_pages.find(g / kPageEntries);
    return it == gt_pages.end() ? 0 : it->second.get()[g % kPageEntries];
  }
  // The grain directory entry of table i: the tables follow the directory in order.
  uint64_t gd_entry(uint64_t i) const { return gd_offset + gd_sectors + i * gt_sectors; }
  uint64_t gt_entries_all() const { return tables * gt_entries; }
  uint64_t gt_offset() const { return (gd_offset + gd_sectors) * kSector; }
};

namespace {

int os_fail(vmdk_writer* w) {
  const int eno = errno;
  ERRP_SET(w->errp, os_verr_get(eno), "%s", os_errno_msg(eno));
  return -1;
}

// Fills the error record; a NULL text leaves the code's own message.
int fail(vmdk_writer* w, int code, const char* text) {
  if (text == nullptr) ERRP_SET(w->errp, code, nullptr);
  else ERRP_SET(w->errp, code, "%s", text);
  return -1;
}

int write_at(os_file* f, const void* buf, size_t len, uint64_t off) {
  if (os_file_pwrit_full(f, buf, len, off) == 0) return 0;
  if (errno == ENOSPC) LOGE(kTag, "Short write. Disk full?\n");
  return -1;
}

// Grain counts, table sizes and the in-memory directory from capacity, grain size and entries
// per table; 0, or -1 when the layout does not fit (logged; the caller picks the status).
int build_layout(vmdk_writer* w) {
  w->grain_bytes = w->grain_sectors * kSector;
  w->full_grains = w->capacity / w->grain_sectors;
  const uint64_t rest = w->capacity % w->grain_sectors;
  w->grains = w->full_grains + (rest != 0 ? 1 : 0);
  w->last_bytes = rest * kSector;
  w->tables = div_up(w->grains, w->gt_entries);
  w->gd_sectors = div_up(4 * w->tables, kSector);
  w->gt_sectors = div_up(uint64_t{4} * w->gt_entries, kSector);
  uint64_t gt_total = 0, sectors = 0;
  if (__builtin_mul_overflow(w->tables, w->gt_sectors, &gt_total) ||
      __builtin_add_overflow(gt_total, w->gd_sectors, &sectors) || sectors > kTablesMax / kSector ||
      w->gd_offset + sectors > kSectorMax) {
    LOGE(kTag, "capacity=%llu sectors: grain tables too large\n",
         static_cast<unsigned long long>(w->capacity));
    return -1;
  }
  w->overhead = w->gd_offset + sectors;
  return 0;
}

// The grain buffer; 0, or -1 with the error record filled.
int make_grain(vmdk_writer* w) {
  if (w->held.grow(w->grain_bytes, w->errp) != 0) return -1;
  w->grain.reset(static_cast<uint8_t*>(os_malloc(w->grain_bytes)));
  return w->grain ? 0 : fail(w, -8, nullptr);
}

// deflate and its output buffer; 0, or -1 with the error record filled.
int start_zlib(vmdk_writer* w) {
  if (w->held.grow(kDeflateMem, w->errp) != 0) return -1;
  if (deflateInit(&w->zs, w->level) != Z_OK) return fail(w, -8, nullptr);
  w->zs_init = true;
  const uint64_t bound = deflateBound(&w->zs, static_cast<uLong>(w->grain_bytes)) + 12;
  w->out_size = div_up(bound, kSector) * kSector;
  if (w->held.grow(w->out_size, w->errp) != 0) return -1;
  w->out.reset(static_cast<uint8_t*>(os_malloc(w->out_size)));
  return w->out ? 0 : fail(w, -8, nullptr);
}

// The page of entries that holds grain g's, made zeroed when missing; NULL with the error record
// filled when the opener's account has no room for it.
uint32_t* gt_page(vmdk_writer* w, uint64_t g) {
  const uint64_t page = g / kPageEntries;
  const auto it = w->gt_pages.find(page);
  if (it != w->gt_pages.end()) return it->second.get();
  if (w->held.grow(kPageBytes + kPageNode, w->errp) != 0) return nullptr;
  qv::heap_ptr<uint32_t> p(static_cast<uint32_t*>(os_malloc0(kPageBytes)));
  if (!p || !pl_border_void([&] { w->gt_pages.emplace(page, std::move(p)); })) {
    w->held.shrink(kPageBytes + kPageNode);
    fail(w, -8, nullptr);
    return nullptr;
  }
  return w->gt_pages.find(page)->second.get();
}

// Reads the grain directory and tables of an existing stream: every directory entry must name
// its table where this layout puts it, and only the pages of the tables that name a grain are
// kept. 0, or -1 with the error record filled.
int read_tables(vmdk_writer* w) {
  const uint64_t gd_bytes = w->gd_sectors * kSector;
  const uint64_t all = gd_bytes + w->gt_entries_all() * 4;
  const uint64_t at = w->gd_offset * kSector;
  mem_hold room(w->held.account());
  if (room.grow(kIoChunk, w->errp) != 0) return -1;
  const qv::heap_ptr<uint8_t> buf(static_cast<uint8_t*>(os_malloc(kIoChunk)));
  if (!buf) return fail(w, -8, nullptr);
  // Chunks end on page boundaries of the tables, so a page lies in one chunk.
  static_assert(kIoChunk % kPageBytes == 0 && kPageBytes % kSector == 0);
  for (uint64_t done = 0; done < all;) {
    const uint64_t left = all - done;
    uint64_t n = std::min<uint64_t>(left, kIoChunk);
    if (done < gd_bytes) n = std::min(n, gd_bytes - done);
    const int64_t got = os_file_pread_full(w->file.get(), buf.get(), n, at + done);
    if (got < 0) return os_fail(w);
    if (static_cast<uint64_t>(got) != n) {
      LOGE(kTag, "Short read, %zu instead of %zu\n", static_cast<size_t>(done + got),
           static_cast<size_t>(all));
      return fail(w, -147, "grain tables cut short");
    }
    if (done < gd_bytes) {
      for (uint64_t i = done / 4; i < (done + n) / 4 && i < w->tables; ++i) {
        if (mem_get_u32(0, buf.get(), i * 4 - done) != w->gd_entry(i)) {
          LOGE(kTag, "grain directory entry %llu: not this layout's table\n",
               static_cast<unsigned long long>(i));
          return fail(w, -147, "grain directory of another layout");
        }
      }
    } else {
      const uint64_t first = (done - gd_bytes) / 4;
      for (uint64_t e = 0; e < n / 4; e += kPageEntries) {
        const uint64_t cnt = std::min<uint64_t>(kPageEntries, n / 4 - e);
        if (mem_is_filled(buf.get() + e * 4, 0, cnt * 4) != 0) continue;
        uint32_t* page = gt_page(w, first + e);
        if (page == nullptr) return -1;
        for (uint64_t j = 0; j < cnt; ++j) page[j] = mem_get_u32(0, buf.get(), (e + j) * 4);
      }
    }
    done += n;
  }
  return 0;
}

// Writes the grain directory (as the layout gives it) and the pages of the tables that name a
// grain; the tables' other pages are zeros in the file already (never written in a new stream's
// file, written as zeros by an earlier close of a resumed one). 0, or -1 with errno set.
int write_tables(vmdk_writer* w) {
  os_file* f = w->file.get();
  const uint64_t gd_bytes = w->gd_sectors * kSector;
  uint8_t chunk[4096];
  for (uint64_t done = 0; done < gd_bytes; done += sizeof chunk) {
    const uint64_t n = std::min<uint64_t>(sizeof chunk, gd_bytes - done);
    std::memset(chunk, 0, sizeof chunk);
    for (uint64_t i = done / 4; i < (done + n) / 4 && i < w->tables; ++i)
      mem_set_u32(0, chunk, i * 4 - done, static_cast<uint32_t>(w->gd_entry(i)));
    if (write_at(f, chunk, n, w->gd_offset * kSector + done) != 0) return -1;
  }
  static_assert(sizeof chunk == kPageBytes);
  const uint64_t total = w->gt_entries_all();
  for (const auto& [page, entries] : w->gt_pages) {
    const uint64_t cnt = std::min<uint64_t>(kPageEntries, total - page * kPageEntries);
    for (uint64_t j = 0; j < cnt; ++j) mem_set_u32(0, chunk, j * 4, entries.get()[j]);
    if (write_at(f, chunk, cnt * 4, w->gt_offset() + page * kPageBytes) != 0) return -1;
  }
  // The tables end where the grains begin: a stream closed before its first grain still holds
  // them whole, as its reopening reads them.
  const int64_t size = os_file_size(f);
  if (size < 0) return -1;
  const uint64_t end = w->overhead * kSector;
  if (static_cast<uint64_t>(size) < end && !os_file_ftruncate(f, static_cast<int64_t>(end)))
    return -1;
  return 0;
}

void fill_head(const vmdk_writer* w, uint8_t* b, bool done) {
  std::memset(b, 0, kSector);
  std::memcpy(b, done ? "KDMV" : "kdmv", 4);
  mem_set_u32(0, b, kOffVersion, w->version);
  mem_set_u32(0, b, kOffFlags, w->flags);
  mem_set_u64(0, b, kOffCapacity, w->capacity);
  mem_set_u64(0, b, kOffGrain, w->grain_sectors);
  mem_set_u64(0, b, kOffDescOff, w->desc_offset);
  mem_set_u64(0, b, kOffDescSize, w->desc_size);
  mem_set_u32(0, b, kOffGtEntries, w->gt_entries);
  mem_set_u64(0, b, kOffRgd, 0);
  mem_set_u64(0, b, kOffGd, w->gd_offset);
  mem_set_u64(0, b, kOffOverhead, w->overhead);
  b[kOffUnclean] = 0;
  std::memcpy(b + kOffNl, "\n \r\n", 4);
  mem_set_u16(0, b, kOffAlg, 1);
  if (!done) {
    mem_set_u64(0, b, kOffWritten, w->w_offset - w->w_offset % w->grain_bytes);
    mem_set_u32(0, b, kOffNextFree, static_cast<uint32_t>(w->next_free));
    b[kOffLevel] = static_cast<uint8_t>(w->level);
  }
}

// A new stream in an empty file.
int init_new_head(vmdk_writer* w) {
  w->capacity = div_up(w->fsize, kSector);
  if (build_layout(w) != 0) return fail(w, -2, "disk too large for one stream");
  w->next_free = w->overhead;
  if (make_grain(w) != 0 || start_zlib(w) != 0) return -1;
  w->created = true;
  return 0;
}

// An unfinished or complete stream: its header must describe what the options say and a layout
// this writer makes; then the directory is read back.
int init_old_head(vmdk_writer* w, uint64_t file_size) {
  uint8_t b[kSector];
  {
    int64_t got = 0;
    while (got < static_cast<int64_t>(kSector)) {
      const int64_t r = os_file_pread(w->file.get(), b + got, kSector - got, got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return os_fail(w);
      if (r == 0) break;
      got += r;
    }
    if (got != static_cast<int64_t>(kSector)) return fail(w, -147, nullptr);
  }
  auto bad = [&](const char* what) {
    LOGE(kTag, "%s\n", what);
    return fail(w, -147, what);
  };
  if (std::memcmp(b, "KDMV", 4) == 0) w->complete = true;
  else if (std::memcmp(b, "kdmv", 4) != 0) return bad("not a sparse VMDK stream");
  w->version = mem_get_u32(0, b, kOffVersion);
  w->flags = mem_get_u32(0, b, kOffFlags);
  if (w->version > 3) return bad("version above 3");
  if (w->flags >= 0x40000) return bad("unknown header flags");
  if ((w->flags & kFlagNl) != 0 && std::memcmp(b + kOffNl, "\n \r\n", 4) != 0)
    return bad("line-end test characters damaged");
  if ((w->flags & kFlagMarkers) != 0 && (w->flags & kFlagCompressed) == 0)
    return bad("markers without compressed grains");
  if ((w->flags & kFlagCompressed) == 0 && !w->complete)
    return bad("only streams of compressed grains are continued");
  w->capacity = mem_get_u64(0, b, kOffCapacity);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(w->capacity, kSector, &bytes) || bytes != w->fsize) {
    LOGE(kTag, "n_fize=%ld != o_fize=%ld\n", static_cast<ll>(w->fsize),
         static_cast<ll>(w->capacity * kSector));
    return fail(w, -147, "fsize differs from the stream's capacity");
  }
  w->w_offset = mem_get_u64(0, b, kOffWritten);
  if (w->w_offset >= w->fsize) {
    LOGE(kTag, "w_offset=%ld > o_fize=%ld\n", static_cast<ll>(w->w_offset),
         static_cast<ll>(w->fsize));
    return fail(w, -147, "bytes written beyond fsize");
  }
  const int old_level = b[kOffLevel];
  if (old_level != w->level) {
    LOGW(kTag, "zflag=%d !=old_zflag=%d\n", w->level, old_level);
    w->level = old_level;
  }
  if (w->level > 9) return bad("compression level above 9");
  w->grain_sectors = mem_get_u64(0, b, kOffGrain);
  w->gt_entries = mem_get_u32(0, b, kOffGtEntries);
  w->desc_offset = mem_get_u64(0, b, kOffDescOff);
  w->desc_size = mem_get_u64(0, b, kOffDescSize);
  w->gd_offset = mem_get_u64(0, b, kOffGd);
  if (w->grain_sectors == 0 || w->grain_sectors > 128 || !std::has_single_bit(w->grain_sectors))
    return bad("grain size is no power of two of 1 to 128 sectors");
  if (w->gt_entries < 128 || !std::has_single_bit(w->gt_entries))
    return bad("grain table entries no power of two of at least 128");
  if (w->desc_size > kSectorMax || w->gd_offset != w->desc_size + 1)
    return bad("grain directory not after the descriptor");
  if (build_layout(w) != 0) return bad("grain tables too large");
  if (w->w_offset % w->grain_bytes != 0) return bad("bytes written not a whole number of grains");
  w->next_free = mem_get_u32(0, b, kOffNextFree);
  if (!w->complete && w->next_free < w->overhead) return bad("next free sector inside the tables");
  // The tables lie in the file (its close wrote them): a header cannot make the writer read or
  // hold more than the file has.
  const uint64_t gd_at = w->gd_offset * kSector;
  if (w->overhead * kSector > file_size) {
    LOGE(kTag, "Short read, %zu instead of %zu\n",
         static_cast<size_t>(file_size > gd_at ? file_size - gd_at : 0),
         static_cast<size_t>(w->overhead * kSector - gd_at));
    return fail(w, -147, "grain tables cut short");
  }
  // A stream complete at open takes no writes: nothing of its tables is needed.
  if (w->complete) return 0;
  if (read_tables(w) != 0 || make_grain(w) != 0) return -1;
  if ((w->flags & kFlagCompressed) != 0 && start_zlib(w) != 0) return -1;
  return 0;
}

vmdk_writer* open_imp(const char* url, uint32_t flags, pl_errp* errp, vmdk_file_open_fn fn,
                      void* user, mem_account* mem) {
  auto w = std::make_unique<vmdk_writer>();
  w->held.set_account(mem);
  w->errp = errp;
  std::string path(URL_BUF_SIZE, '\0');
  if (url_get_path(url, path.data(), path.size()) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  path.resize(std::strlen(path.c_str()));
  const int64_t fsize = url_get_query_int64(url, "fsize", 0);
  if (fsize <= 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Only supports read-only");
    return nullptr;
  }
  w->fsize = static_cast<uint64_t>(fsize);
  const int sector_size = url_get_query_int(url, "sector_size", 512);
  if (sector_size != 512) LOGW(kTag, "sector_size=%d vmdk Only supports 512\n", sector_size);
  w->level = url_get_query_int(url, "pack_level", 0);
  if (w->level < 0 || w->level > 9) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "pack_level=%d: 0 to 9", w->level);
    return nullptr;
  }
  uint32_t oflags = flags;
  if (os_pf_is_write(flags) != 0) oflags = (flags & ~(OS_PF_WO | OS_PF_APPEND | OS_PF_RO)) | OS_PF_RW;
  w->file.reset(fn != nullptr ? fn(user, path.c_str(), oflags, errp)
                               : os_file_open(path.c_str(), oflags));
  if (!w->file) {
    if (fn == nullptr) (void)os_fail(w.get());
    return nullptr;
  }
  const int64_t size = os_file_size(w->file.get());
  if (size < 0) {
    (void)os_fail(w.get());
    return nullptr;
  }
  if (size > 0 && size < static_cast<int64_t>(kSector)) {
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, nullptr);
    return nullptr;
  }
  const char* base = std::strrchr(path.c_str(), '/');
  w->name = base != nullptr ? base + 1 : path;
  const int r =
      size == 0 ? init_new_head(w.get()) : init_old_head(w.get(), static_cast<uint64_t>(size));
  if (r != 0) return nullptr;
  return w.release();
}

// The grain's length: whole grains but the last.
uint64_t grain_len(const vmdk_writer* w, uint64_t g) {
  return (g < w->full_grains || w->last_bytes == 0) ? w->grain_bytes : w->last_bytes;
}

// Zeroes the grain outside its written range; -1 when the grain was written before.
int fill_grain(vmdk_writer* w) {
  const auto g = static_cast<uint64_t>(w->cur);
  const uint64_t len = grain_len(w, g);
  if (w->rs == 0 && w->re >= len) return 0;
  if (w->gt_get(g) != 0) {
    LOGE(kTag, "Unimplemented read-modify-write.\n");
    return fail(w, -2, "grain written before");
  }
  std::memset(w->grain.get(), 0, w->rs);
  if (w->re < len) std::memset(w->grain.get() + w->re, 0, len - w->re);
  w->rs = 0;
  w->re = len;
  return 0;
}

int flush_grain(vmdk_writer* w) {
  if (w->cur < 0 || w->re <= w->rs) return 0;
  if (fill_grain(w) != 0) return -1;
  const auto g = static_cast<uint64_t>(w->cur);
  if (w->gt_get(g) != 0) {
    LOGE(kTag, "Cannot update already written grain\n");
    return fail(w, -2, "grain written before");
  }
  const uint64_t len = grain_len(w, g);
  if (mem_is_filled(w->grain.get(), 0, len) != 0) {
    w->cur = -1;
    return 0;
  }
  if (deflateReset(&w->zs) != Z_OK) {
    LOGE(kTag, "DeflateReset failed\n");
    return fail(w, -2, "deflate failed");
  }
  w->zs.next_in = w->grain.get();
  w->zs.avail_in = static_cast<uInt>(len);
  w->zs.next_out = w->out.get() + 12;
  w->zs.avail_out = static_cast<uInt>(w->out_size - 12);
  if (deflate(&w->zs, Z_FINISH) != Z_STREAM_END) {
    LOGE(kTag, "Deflate failed\n");
    return fail(w, -2, "deflate failed");
  }
  const uint64_t zlen = w->zs.total_out;
  const uint64_t total = div_up(12 + zlen, kSector) * kSector;
  // Sector numbers are u32 in the tables: a grain past that would wrap into a corrupt image.
  if (w->next_free + total / kSector > kSectorMax) {
    LOGE(kTag, "grain=%llu: sector beyond 0xFFFFFFFF, stream too large\n",
         static_cast<unsigned long long>(g));
    return fail(w, -42, "the stream cannot grow past sector 0xFFFFFFFF");
  }
  mem_set_u64(0, w->out.get(), 0, g * w->grain_sectors);
  mem_set_u32(0, w->out.get(), 8, static_cast<uint32_t>(zlen));
  std::memset(w->out.get() + 12 + zlen, 0, total - 12 - zlen);
  // The entry's page first: a grain written without its entry would be lost to the stream.
  uint32_t* page = gt_page(w, g);
  if (page == nullptr) return -1;
  if (write_at(w->file.get(), w->out.get(), total, w->next_free * kSector) != 0) return os_fail(w);
  page[g % kPageEntries] = static_cast<uint32_t>(w->next_free);
  w->next_free += total / kSector;
  w->cur = -1;
  return 0;
}

std::string descriptor(const vmdk_writer* w) {
  uint32_t cid;
  do {
    cid = random_u32();
  } while (cid >= 0xfffffffeu);
  const uint32_t a = random_u32(), b = random_u32(), c = random_u32();
  std::string text(w->desc_size * kSector, '\0');
  const int n = std::snprintf(
      text.data(), text.size(),
      "# Disk DescriptorFile\n"
      "version=1\nencoding=\"UTF-8\"\nCID=%08x\nparentCID=ffffffff\n"
      "createType=\"streamOptimized\"\n\n# Extent description\nRW %llu SPARSE \"%s\"\n\n"
      "# The Disk Data Base\n#DDB\n\nddb.longContentID = \"%08x%08x%08x%08x\"\n"
      "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"%u\"\n"
      "ddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\n"
      "ddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\n"
      "ddb.toolsVersion = \"%s\"",
      cid, static_cast<unsigned long long>(w->capacity), w->name.c_str(), a, b, c, cid,
      vmdk_cylinders(w->capacity), "2147483647");
  if (n < 0 || static_cast<size_t>(n) >= text.size()) text.assign(text.size(), '\0');
  return text;
}

int finish(vmdk_writer* w) {
  const bool done = w->w_offset == w->fsize;
  if (w->w_offset % w->grain_bytes == 0 || done) {
    if (flush_grain(w) != 0) return -1;
  }
  os_file* f = w->file.get();
  if (done) {
    uint8_t eos[kSector] = {};
    if (write_at(f, eos, sizeof eos, w->next_free * kSector) != 0) return os_fail(w);
  }
  if (write_tables(w) != 0) return os_fail(w);
  if (w->created) {
    const std::string d = descriptor(w);
    if (write_at(f, d.data(), d.size(), w->desc_offset * kSector) != 0) return os_fail(w);
  }
  uint8_t head[kSector];
  fill_head(w, head, done);
  if (write_at(f, head, sizeof head, 0) != 0) return os_fail(w);
  return 0;
}

}  // namespace

uint32_t vmdk_cylinders(uint64_t capacity) {
  if (capacity > 1052819775) return 65535;
  return static_cast<uint32_t>((capacity + 16064) / 16065);
}

vmdk_writer* vmdk_open(const char* url, uint32_t flags, void* arg, pl_errp* errp,
                       const char* unresolved) {
  (void)arg;
  (void)unresolved;
  return vmdk_open2(url, flags, errp, nullptr, nullptr, nullptr);
}

vmdk_writer* vmdk_open2(const char* url, uint32_t flags, pl_errp* errp, vmdk_file_open_fn fn,
                        void* user, mem_account* mem) {
  if (url == nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  return pl_border_open<vmdk_writer>(errp,
                                     [&] { return open_imp(url, flags, errp, fn, user, mem); });
}

int64_t vmdk_pwrite(vmdk_writer* w, const void* data, size_t len, int64_t pos) {
  if (w->complete) return fail(w, -113, "stream complete");
  if (pos < 0 || static_cast<uint64_t>(pos) < w->w_offset) {
    LOGE(kTag, "pos=%ld < w_offset=%ld\n", static_cast<ll>(pos), static_cast<ll>(w->w_offset));
    return fail(w, -2, "Only supports tail write data");
  }
  auto p = static_cast<uint64_t>(pos);
  if (p > w->fsize) {
    LOGE(kTag, "pos=%ld > fsize=%ld\n", static_cast<ll>(pos), static_cast<ll>(w->fsize));
    return 0;
  }
  const uint64_t take = std::min<uint64_t>(len, w->fsize - p);
  const auto* in = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  while (done < take) {
    const uint64_t g = p / w->grain_bytes;
    const uint64_t off = p % w->grain_bytes;
    const uint64_t n = std::min(w->grain_bytes - off, take - done);
    if (w->cur != static_cast<int64_t>(g)) {
      if (flush_grain(w) != 0) return -1;
      w->cur = static_cast<int64_t>(g);
      w->rs = w->re = 0;
    }
    if (w->re > w->rs && (off > w->re || off + n < w->rs)) {
      if (fill_grain(w) != 0) return -1;
    }
    std::memcpy(w->grain.get() + off, in + done, n);
    if (w->re <= w->rs) {
      w->rs = off;
      w->re = off + n;
    } else {
      w->rs = std::min(w->rs, off);
      w->re = std::max(w->re, off + n);
    }
    done += n;
    p += n;
  }
  w->w_offset = static_cast<uint64_t>(pos) + take;
  return static_cast<int64_t>(take);
}

int vmdk_close(vmdk_writer* w) {
  if (w == nullptr) return 0;
  std::unique_ptr<vmdk_writer> own(w);
  if (w->complete) return 0;
  return finish(w) == 0 ? 0 : -1;
}

int64_t vmdk_size(vmdk_writer* w) {
  return static_cast<int64_t>(w->complete ? w->fsize : w->w_offset);
}

int vmdk_kind(vmdk_writer* w) {
  return w->complete ? VMDK_KIND_COMPLETE : VMDK_KIND_GROWING;
}

int vmdk_sector_size(vmdk_writer*) {
  return 512;
}

int64_t vmdk_pread(vmdk_writer*, void*, size_t, int64_t) {
  return 0;
}

int vmdk_sync(vmdk_writer*) {
  return 0;
}
