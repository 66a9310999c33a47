// Opening and closing images, the header, and the small operations of a handle.
#include "libqvz/libqvz.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/pl_border.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_full.h"
#include "libpal/os/os_flags.h"
#include "libpal/utils/guid.h"
#include "libqvz/internal/qvz_inter.h"

qvz_handle::~qvz_handle() {
  if (zc_init) (void)zcomp_close_ex(&zc);
  write_cache_info_close(this);
}

// ---- Shared helpers ----------------------------------------------------------------------------

uint32_t qvz_interval(const qvz_head& head) {
  const uint32_t blk = head.off_blksize == 0 ? QVZ_OFF_BLKSIZE_DEF : head.off_blksize;
  if (head.block_len == 0) return 0;
  return blk - blk % head.block_len;
}

int qvz_head_parse(const uint8_t* b, qvz_head* head, int* swap) {
  if (std::memcmp(b, "QVZ0", 4) == 0) {
    *swap = 0;
  } else if (std::memcmp(b, "QVZ1", 4) == 0) {
    *swap = 1;
  } else {
    return -3;
  }
  const int s = *swap;
  std::memcpy(head->magic, b, 4);
  head->major_ver = mem_get_u16(s, b, 4);
  head->minor_ver = mem_get_u16(s, b, 6);
  head->pack_type = mem_get_u32(s, b, 8);
  head->block_len = mem_get_u32(s, b, 12);
  head->sector_size = mem_get_u32(s, b, 16);
  head->file_len = mem_get_u64(s, b, 24);
  head->off_blksize = mem_get_u32(s, b, 32);
  head->off_cache = mem_get_u64(s, b, 40);
  std::memcpy(head->guid, b + 48, 16);
  return 0;
}

void qvz_head_build(const qvz_head& head, int swap, uint8_t* b) {
  std::memset(b, 0, QVZ_HEAD_SIZE);
  std::memcpy(b, head.magic, 4);
  mem_set_u16(swap, b, 4, head.major_ver);
  mem_set_u16(swap, b, 6, head.minor_ver);
  mem_set_u32(swap, b, 8, head.pack_type);
  mem_set_u32(swap, b, 12, head.block_len);
  mem_set_u32(swap, b, 16, head.sector_size);
  mem_set_u64(swap, b, 24, head.file_len);
  mem_set_u32(swap, b, 32, head.off_blksize);
  mem_set_u64(swap, b, 40, head.off_cache);
  std::memcpy(b + 48, head.guid, 16);
}

os_file* qvz_file_open(qvz_handle* h, const char* path, uint32_t flags) {
  if (h->open_fn == nullptr) return os_file_open(path, flags);
  pl_errp e{};
  os_file* f = h->open_fn(h->open_user, path, flags, &e);
  if (f == nullptr) {
    errp_set_from(h->errp, &e);
    if (errno == 0) errno = EACCES;
  }
  return f;
}

int qvz_os_error(qvz_handle* h) {
  const int eno = errno;
  ERRP_SET(h->errp, os_verr_get(eno), "%s", os_errno_msg(eno));
  return -1;
}

int qvz_fail(qvz_handle* h, int code, const char* fmt, ...) {
  if (fmt == nullptr) {
    ERRP_SET(h->errp, code, nullptr);
    return -1;
  }
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ERRP_SET(h->errp, code, "%s", text);
  return -1;
}

int qvz_read_at(os_file* f, void* buf, size_t len, uint64_t off) {
  const int64_t done = os_file_pread_full(f, buf, len, off);
  if (done < 0) return -1;
  if (static_cast<size_t>(done) == len) return 1;
  return done == 0 ? 0 : -2;
}

int qvz_write_at(os_file* f, const void* buf, size_t len, uint64_t off) {
  return os_file_pwrit_full(f, buf, len, off);
}

int qvz_pack_init(qvz_handle* h) {
  const uint32_t bl = h->head.block_len;
  if (bl == 0 || bl >= QVZ_BLOCK_LEN_MAX) return qvz_fail(h, -2, "block_len=%u error\n", bl);
  if (!h->zc_init) {
    h->zc = zcomp_ex{};
    h->zc.id = static_cast<int32_t>(h->head.pack_type);
    if (h->head.pack_type > 0xFFFF || zcomp_open_ex(&h->zc) != 0) {
      (void)zcomp_close_ex(&h->zc);
      LOGE(kQvzTag, "zcomp_open_ex pack_type=%d failed\n", static_cast<int>(h->head.pack_type));
      return qvz_fail(h, -2, nullptr);
    }
    h->zc_init = true;
  }
  if (h->buf_len != bl || !h->blk || !h->zbuf) {
    uint64_t zcap = 2 * uint64_t{bl};
    uint64_t bcap = bl;
    if (h->opened_ro) {
      // A record's packed data lie in the file, and unpack to no more than the codec makes of
      // them: a header cannot make a small file's reader hold large buffers.
      zcap = std::min(zcap, std::max<uint64_t>(h->ro_fsize, 1));
      bcap = std::min(bcap, std::max<uint64_t>(zcomp_unpack_max(h->zc.id, zcap), 1));
    }
    h->blk.reset();
    h->zbuf.reset();
    h->held.shrink(h->blk_cap + h->zbuf_cap);
    h->blk_cap = h->zbuf_cap = 0;
    h->buf_len = 0;
    h->blk_valid = false;
    if (h->held.grow(zcap + bcap, h->errp) != 0) return -1;
    h->blk.reset(static_cast<uint8_t*>(os_malloc(static_cast<size_t>(bcap))));
    h->zbuf.reset(static_cast<uint8_t*>(os_malloc(static_cast<size_t>(zcap))));
    if (!h->blk || !h->zbuf) {
      h->blk.reset();
      h->zbuf.reset();
      h->held.shrink(zcap + bcap);
      return qvz_fail(h, -8, nullptr);
    }
    h->blk_cap = bcap;
    h->zbuf_cap = zcap;
    h->buf_len = bl;
  }
  return 0;
}

int qvz_update_len(qvz_handle* h) {
  uint8_t b[8];
  mem_set_u64(h->swap, b, 0, h->head.file_len);
  if (qvz_write_at(h->file.get(), b, 8, 24) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, kQvzTag, "os_file_pwrit 8 error\n");
    return qvz_os_error(h);
  }
  h->len_dirty = false;
  return 0;
}

// ---- Open ----------------------------------------------------------------------------------------

namespace {

void head_defaults(qvz_head* head) {
  *head = qvz_head{};
  std::memcpy(head->magic, "QVZ0", 4);
  head->major_ver = 1;
  head->minor_ver = 0;
  head->pack_type = ZCOMP_ID_LZ4;
  head->block_len = 0;
  head->sector_size = 512;
  head->off_blksize = QVZ_OFF_BLKSIZE_DEF;
  guid_get_buf(head->guid, sizeof head->guid);
}

// The logical length of the record at foff, found by unpacking it (the last record of an image
// whose header was not updated) with the buffers qvz_pack_init made. 0 when it cannot be unpacked.
uint64_t last_record_len(qvz_handle* h, uint64_t foff) {
  uint8_t w[4];
  if (qvz_read_at(h->file.get(), w, 4, foff) != 1) return 0;
  const uint32_t zlen = mem_get_u32(h->swap, w, 0) & ~QVZ_INDEX_BIT;
  if (zlen == 0 || zlen > h->zbuf_cap) return 0;
  if (qvz_read_at(h->file.get(), h->zbuf.get(), zlen, foff + 4) != 1) return 0;
  const int n = sdcomp_unpack(&h->zc, h->zbuf.get(), zlen, h->blk.get(), h->blk_cap);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// The chain check of a read-only open. When the chain disagrees with the header (an image that
// was not closed after a crash), the length comes from the records themselves, so the reader
// sees every whole block that was written. -1 with the error record filled (an OS error, or no
// room for the buffers that unpack the last record: the length is never guessed without it).
int check_ro_chain(qvz_handle* h, uint64_t fsize) {
  const uint64_t end = h->head.off_cache != 0 ? h->head.off_cache : fsize;
  qvz_off_slot start{0, QVZ_HEAD_SIZE};
  if (h->cache_on && h->oc.filled() > 1) {
    const uint32_t last = h->oc.filled() - 1;
    start = qvz_off_slot{last * uint64_t{h->oc.interval}, h->oc.foff[last]};
  }
  uint64_t records = 0, last = 0;
  int ok = qvz_chain_check(h, start.loff, start.foff, end, &records, &last);
  if (ok < 0) return qvz_os_error(h);
  if (ok == 1) return 0;
  if (start.loff != 0) {
    // The index may be what is wrong: walk the whole chain again without it (and without what
    // the walk from it put into the record map).
    qvz_off_cache_reset(h);
    qvz_map_reset(h);
    ok = qvz_chain_check(h, 0, QVZ_HEAD_SIZE, end, &records, &last);
    if (ok < 0) return qvz_os_error(h);
    if (ok == 1) return 0;
  }
  uint64_t len = 0;
  if (records > 0) {
    if (qvz_pack_init(h) != 0) return -1;
    const uint64_t tail = last_record_len(h, last);
    len = (records - 1) * uint64_t{h->head.block_len} + tail;
    if (tail == 0) len = (records - 1) * uint64_t{h->head.block_len};
  }
  LOGW(kQvzTag, "file_len=%llu in head, records hold %llu: image not closed cleanly\n",
       static_cast<unsigned long long>(h->head.file_len), static_cast<unsigned long long>(len));
  h->head.file_len = len;
  h->read_only = true;
  return 0;
}

// Reads and checks the header of an existing image; 0 or -1.
int read_head(qvz_handle* h, uint64_t fsize) {
  if (fsize < QVZ_HEAD_SIZE) return qvz_fail(h, -147, nullptr);
  uint8_t b[QVZ_HEAD_SIZE];
  const int r = qvz_read_at(h->file.get(), b, sizeof b, 0);
  if (r == -1) return qvz_os_error(h);
  if (r != 1) return qvz_fail(h, -147, nullptr);
  if (qvz_head_parse(b, &h->head, &h->swap) != 0) return qvz_fail(h, -3, nullptr);
  // block_len is capped at the setter's limit, so a crafted header cannot make the first read
  // allocate gigabytes.
  if (h->head.block_len == 0 || h->head.block_len >= QVZ_BLOCK_LEN_MAX) {
    LOGE(kQvzTag, "block_len=%u error\n", h->head.block_len);
    return qvz_fail(h, -147, nullptr);
  }
  if ((h->head.file_len >> 63) != 0) {
    LOGE(kQvzTag, "file_len=%lld < 0 error\n", static_cast<long long>(h->head.file_len));
    (void)qvz_fail(h, -147, nullptr);
  }
  if ((h->head.off_cache >> 63) != 0) {
    LOGE(kQvzTag, "off_cache=%lld < 0 error\n", static_cast<long long>(h->head.off_cache));
    (void)qvz_fail(h, -147, nullptr);
    h->head.off_cache = 0;
  }
  const uint64_t oc = h->head.off_cache;
  if (oc != 0) {
    if (oc < QVZ_HEAD_SIZE || oc + 8 >= fsize) {
      LOGE(kQvzTag, "off_cache=%llu error\n", static_cast<unsigned long long>(oc));
      h->head.off_cache = 0;
    } else if ((fsize - oc - 8) % 8 != 0) {
      LOGE(kQvzTag, "off_cache=%llu error2\n", static_cast<unsigned long long>(oc));
      h->head.off_cache = 0;
    }
  }
  return 0;
}

qvz_handle* open_imp(const char* path, uint32_t flags, pl_errp* errp, qvz_file_open_fn fn,
                     void* user, mem_account* mem) {
  auto h = std::make_unique<qvz_handle>();
  h->held.set_account(mem);
  h->errp = errp;
  h->open_fn = fn;
  h->open_user = user;
  h->off_path = std::string(path) + "_off";
  const bool want_write = os_pf_is_write(flags) != 0;
  h->opened_ro = !want_write;
  uint32_t oflags = flags;
  if (want_write) oflags = (flags & ~(OS_PF_WO | OS_PF_APPEND | OS_PF_RO)) | OS_PF_RW;
  h->flags = oflags;
  h->file.reset(qvz_file_open(h.get(), path, oflags));
  if (!h->file) {
    if (fn == nullptr) (void)qvz_os_error(h.get());
    return nullptr;
  }
  const int64_t size = os_file_size(h->file.get());
  if (size < 0) {
    (void)qvz_os_error(h.get());
    return nullptr;
  }
  const auto fsize = static_cast<uint64_t>(size);
  if (fsize == 0) {
    head_defaults(&h->head);
    h->is_new = true;
    h->head_pending = true;
    h->wpos = QVZ_HEAD_SIZE;
    return h.release();
  }
  if (read_head(h.get(), fsize) != 0) return nullptr;
  h->wpos = fsize;
  h->read_only = h->head.file_len % h->head.block_len != 0;

  if (!want_write) {
    LOGD(kQvzTag, "ro flag\n");
    h->ro_fsize = fsize;
    if (qvz_off_cache_enable(h.get(), fsize) != 0) return nullptr;
    if (check_ro_chain(h.get(), fsize) != 0) return nullptr;
    h->indexed = h->head.off_cache != 0;
  } else {
    if (h->head.off_cache != 0) {
      // New records would follow the index record, and a later merge would write the index
      // over them: an indexed image takes no more blocks.
      LOGE(kQvzTag, "off_cache=%llu: image carries its index, appending is not supported\n",
           static_cast<unsigned long long>(h->head.off_cache));
      (void)qvz_fail(h.get(), -113, "image carries its index; appending is not supported");
      return nullptr;
    }
    // file_len is written only at close: after a crash the header is stale, and an append would
    // record wrong logical offsets over the old records. Walk the chain and refuse then.
    uint64_t records = 0, last = 0;
    const int ok = qvz_chain_check(h.get(), 0, QVZ_HEAD_SIZE, fsize, &records, &last);
    if (ok < 0) {
      (void)qvz_os_error(h.get());
      return nullptr;
    }
    if (ok == 0) {
      LOGE(kQvzTag, "file_len=%llu disagrees with %llu records: image not closed cleanly\n",
           static_cast<unsigned long long>(h->head.file_len),
           static_cast<unsigned long long>(records));
      (void)qvz_fail(h.get(), -147, "file_len=%llu disagrees with %llu records",
                     static_cast<unsigned long long>(h->head.file_len),
                     static_cast<unsigned long long>(records));
      return nullptr;
    }
    if (!h->read_only && write_cache_info_init(h.get(), (flags & OS_PF_APPEND) == 0) != 0) {
      (void)qvz_fail(h.get(), -147, nullptr);
      return nullptr;
    }
  }
  LOGD(kQvzTag, "endian=%d major_ver=%u minor_ver=%u\n", h->swap, h->head.major_ver,
       h->head.minor_ver);
  LOGD(kQvzTag, "pack_type=%u block_len=%u  read_only=%u\n", h->head.pack_type,
       h->head.block_len, h->read_only ? 1u : 0u);
  LOGD(kQvzTag, "file_len=%llu sector_size=%u\n",
       static_cast<unsigned long long>(h->head.file_len), h->head.sector_size);
  LOGD(kQvzTag, "off_cache=%llu off_cache_size=%u off_blksize=%u\n",
       static_cast<unsigned long long>(h->head.off_cache), static_cast<unsigned>(h->oc.count),
       h->head.off_blksize);
  return h.release();
}

}  // namespace

qvz_handle* qvz_open(const char* path, uint32_t flags, pl_errp* errp) {
  return qvz_open2(path, flags, errp, nullptr, nullptr, nullptr);
}

qvz_handle* qvz_open2(const char* path, uint32_t flags, pl_errp* errp, qvz_file_open_fn fn,
                      void* user, mem_account* mem) {
  if (path == nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  return pl_border_open<qvz_handle>(errp,
                                    [&] { return open_imp(path, flags, errp, fn, user, mem); });
}

int qvz_close(qvz_handle* h) {
  if (h == nullptr) return 0;
  std::unique_ptr<qvz_handle> own(h);
  if (!h->opened_ro && h->len_dirty && !h->head_pending) (void)qvz_update_len(h);
  write_cache_info_close(h);
  return 0;
}

// ---- Small operations ---------------------------------------------------------------------------

int64_t qvz_size(qvz_handle* h) {
  LOGV(kQvzTag, "file_len=%lld\n", static_cast<long long>(h->head.file_len));
  return static_cast<int64_t>(h->head.file_len);
}

int qvz_truncate(qvz_handle* h, int64_t len) {
  if (len != 0) {
    (void)qvz_fail(h, -12, nullptr);
    return 0;
  }
  if (!os_file_ftruncate(h->file.get(), 0)) {
    (void)qvz_os_error(h);
    return 0;
  }
  // The next write starts a fresh image: header at 0, first record at 64, a new side file.
  write_cache_info_close(h);
  h->head.file_len = 0;
  h->head.off_cache = 0;
  h->is_new = true;
  h->head_pending = true;
  h->read_only = false;
  h->indexed = false;
  h->len_dirty = false;
  h->wpos = QVZ_HEAD_SIZE;
  h->cur_foff = QVZ_HEAD_SIZE;
  h->cur_loff = 0;
  h->pos = 0;
  h->blk_valid = false;
  qvz_off_cache_reset(h);
  qvz_map_reset(h);
  return 1;
}

int qvz_sync(qvz_handle* h) {
  if (h->read_only) return 1;
  if (!os_file_fsync(h->file.get())) {
    (void)qvz_os_error(h);
    return 0;
  }
  return 1;
}

int qvz_set_offset(qvz_handle* h, int64_t off) {
  if (off < 0) return qvz_fail(h, -2, nullptr);
  if (!h->opened_ro && static_cast<uint64_t>(off) > h->head.file_len)
    return qvz_fail(h, -2, "Offset cannot be greater than file length");
  h->pos = static_cast<uint64_t>(off);
  return 0;
}

int64_t qvz_get_offset(qvz_handle* h) {
  return static_cast<int64_t>(h->pos);
}

int qvz_get_kind(qvz_handle* h) {
  return h->read_only ? QVZ_KIND_SEALED : QVZ_KIND_GROWING;
}

int qvz_is_new(qvz_handle* h) {
  return h->is_new ? 1 : 0;
}

uint32_t qvz_get_pack_type(qvz_handle* h) {
  return h->head.pack_type;
}

uint32_t qvz_get_block_len(qvz_handle* h) {
  return h->head.block_len;
}

uint32_t qvz_get_sector_size(qvz_handle* h) {
  return h->head.sector_size;
}

namespace {

// A header field may change only while a new image has nothing written yet.
bool may_change(qvz_handle* h, uint32_t cur, uint32_t want) {
  return cur == want || (h->is_new && h->head_pending);
}

}  // namespace

int qvz_set_pack_type(qvz_handle* h, uint32_t type) {
  if (!may_change(h, h->head.pack_type, type)) return qvz_fail(h, -2, nullptr);
  if (type != h->head.pack_type && h->zc_init) {
    (void)zcomp_close_ex(&h->zc);
    h->zc_init = false;
  }
  h->head.pack_type = type;
  return 0;
}

int qvz_set_block_len(qvz_handle* h, uint32_t len) {
  if (len == 0 || len >= QVZ_BLOCK_LEN_MAX || !may_change(h, h->head.block_len, len)) {
    LOGE(kQvzTag, "len=%u error: max=%u\n", len, QVZ_BLOCK_LEN_MAX);
    return qvz_fail(h, -2, nullptr);
  }
  h->head.block_len = len;
  return 0;
}

int qvz_set_sector_size(qvz_handle* h, uint32_t size) {
  if (!may_change(h, h->head.sector_size, size)) return qvz_fail(h, -2, nullptr);
  h->head.sector_size = size;
  return 0;
}
