// The capture file writer.
#include "libbsvf/mpcap.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/memory/memory.h"

namespace {

constexpr const char* kTag = "bsv";

int swap_for(int endian) {
  const bool big = std::endian::native == std::endian::big;
  return (endian == 1) != big ? 1 : 0;
}

mpcap_dumper* new_dumper(mpcap* p, const char* path, FILE* fp) {
  auto* d = static_cast<mpcap_dumper*>(os_calloc(1, sizeof(mpcap_dumper)));
  char* copy = os_strdup(path);
  if (d == nullptr || copy == nullptr) {
    os_free(d);
    os_free(copy);
    std::fclose(fp);
    return nullptr;
  }
  d->p = p;
  d->kind = MPCAP_KIND_FILE;
  d->fp = fp;
  d->path = copy;
  return d;
}

}  // namespace

mpcap* pcap_open_dead(int linktype, int snaplen, int endian) {
  auto* p = static_cast<mpcap*>(os_calloc(1, sizeof(mpcap)));
  if (p == nullptr) return nullptr;
  p->endian = endian == 1 ? 1 : 0;
  p->swapped = swap_for(p->endian);
  p->linktype = linktype;
  const int s = p->swapped;
  mem_set_u32(s, p->hdr, 0, MPCAP_MAGIC);
  mem_set_u16(s, p->hdr, 4, 2);
  mem_set_u16(s, p->hdr, 6, 4);
  mem_set_u32(s, p->hdr, 8, 0);
  mem_set_u32(s, p->hdr, 12, 0);
  mem_set_u32(s, p->hdr, 16, static_cast<uint32_t>(snaplen));
  mem_set_u32(s, p->hdr, 20, static_cast<uint32_t>(linktype));
  return p;
}

void pcap_close(mpcap* p) {
  os_free(p);
}

mpcap_dumper* pcap_dump_open(mpcap* p, const char* path) {
  if (p == nullptr || path == nullptr) return nullptr;
  // Read access too: the size trim reads the file back through this stream's path.
  FILE* fp = std::fopen(path, "w+be");
  if (fp == nullptr) return nullptr;
  if (std::fwrite(p->hdr, 1, MPCAP_HDR_SIZE, fp) != MPCAP_HDR_SIZE || std::fflush(fp) != 0) {
    std::fclose(fp);
    return nullptr;
  }
  return new_dumper(p, path, fp);
}

mpcap_dumper* pcap_dump_open_append(mpcap* p, const char* path) {
  if (p == nullptr || path == nullptr) return nullptr;
  FILE* fp = std::fopen(path, "ab+e");
  if (fp == nullptr) return nullptr;
  if (fseeko(fp, 0, SEEK_END) != 0) {
    std::fclose(fp);
    return nullptr;
  }
  const off_t size = ftello(fp);
  if (size == 0) {
    if (std::fwrite(p->hdr, 1, MPCAP_HDR_SIZE, fp) != MPCAP_HDR_SIZE || std::fflush(fp) != 0) {
      std::fclose(fp);
      return nullptr;
    }
    return new_dumper(p, path, fp);
  }
  // Records are only added behind a header of the same kind: another file's bytes stay untouched.
  uint8_t hdr[MPCAP_HDR_SIZE];
  const bool read_ok = size >= MPCAP_HDR_SIZE && fseeko(fp, 0, SEEK_SET) == 0 &&
                       std::fread(hdr, 1, MPCAP_HDR_SIZE, fp) == MPCAP_HDR_SIZE;
  if (!read_ok || mem_get_u32(p->swapped, hdr, 0) != MPCAP_MAGIC ||
      mem_get_u32(p->swapped, hdr, 20) != static_cast<uint32_t>(p->linktype)) {
    LOGE(kTag, "pcap file [%s] header mismatch\n", path);
    std::fclose(fp);
    return nullptr;
  }
  if (fseeko(fp, 0, SEEK_END) != 0) {
    std::fclose(fp);
    return nullptr;
  }
  return new_dumper(p, path, fp);
}

int pcap_dump(mpcap_dumper* d, const mpcap_pkthdr* h, const void* data) {
  if (d == nullptr || h == nullptr || d->fp == nullptr) return -1;
  uint8_t rh[MPCAP_REC_HDR_SIZE];
  const int s = d->p->swapped;
  mem_set_u32(s, rh, 0, h->sec);
  mem_set_u32(s, rh, 4, h->usec);
  mem_set_u32(s, rh, 8, h->caplen);
  mem_set_u32(s, rh, 12, h->len);
  if (std::fwrite(rh, 1, sizeof(rh), d->fp) != sizeof(rh)) return -1;
  if (h->caplen > 0 && (data == nullptr || std::fwrite(data, 1, h->caplen, d->fp) != h->caplen)) {
    return -1;
  }
  return 0;
}

int pcap_dump_flush(mpcap_dumper* d) {
  if (d == nullptr || d->fp == nullptr) return -1;
  return std::fflush(d->fp);
}

int pcap_dump_close(mpcap_dumper* d) {
  if (d == nullptr) return 0;
  if (d->fp != nullptr) std::fclose(d->fp);
  os_free(d->path);
  os_free(d);
  return 0;
}

int pcap_dump_set_fsize(mpcap_dumper* d, int64_t max) {
  if (d == nullptr || d->fp == nullptr) return -1;
  if (fseeko(d->fp, 0, SEEK_END) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, kTag, "ftell error: ");
    return -1;
  }
  const off_t size = ftello(d->fp);
  if (size < 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, kTag, "ftell error: ");
    return -1;
  }
  if (size < max) return 0;
  qv::heap_ptr<uint8_t> buf(
      static_cast<uint8_t*>(os_malloc(static_cast<size_t>(size))));
  if (buf == nullptr || fseeko(d->fp, 0, SEEK_SET) != 0 ||
      std::fread(buf.get(), 1, static_cast<size_t>(size), d->fp) != static_cast<size_t>(size)) {
    (void)fseeko(d->fp, 0, SEEK_END);
    return -1;
  }
  const int s = d->p->swapped;
  const int64_t half = max / 2;
  int64_t next = MPCAP_HDR_SIZE;
  int64_t at = next;
  while (true) {
    at = next;
    if (at + MPCAP_REC_HDR_SIZE > size) {
      next = at + MPCAP_REC_HDR_SIZE;  // a record header cut by the end of the file
      break;
    }
    next = at + mem_get_u32(s, buf.get(), static_cast<size_t>(at) + 8) + MPCAP_REC_HDR_SIZE;
    if (next >= half) break;
  }
  if (next > size) {
    LOGE(kTag, "file error offset=%d fsize=%d\n", static_cast<int>(next), static_cast<int>(size));
    (void)fseeko(d->fp, 0, SEEK_END);
    return -1;
  }
  std::fclose(d->fp);
  d->fp = std::fopen(d->path, "w+be");
  if (d->fp == nullptr) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, kTag, "fopen error: ");
    return -1;
  }
  const auto keep = static_cast<size_t>(size - next);
  if (std::fwrite(buf.get(), 1, MPCAP_HDR_SIZE, d->fp) != MPCAP_HDR_SIZE ||
      (keep > 0 && std::fwrite(buf.get() + next, 1, keep, d->fp) != keep)) {
    return -1;
  }
  return 0;
}
