// A disk plug-in for the tests: a memory disk served through the plug-in interface. Its URLs are
// "<name>://?size=N" (growable) and "<name>://?size=N&fixed=1"; "fail=1" makes every read, write
// and sync fail with EIO. Built three times: whole (name "plugmem"), without qv_disk_plug_sync
// (QV_PLUG_NO_SYNC, "plugmem_nosync") and without qv_disk_plug_pwrite (QV_PLUG_NO_PWRITE,
// "plugmem_nopwrite"). It links nothing of the system's own: only the host record it is handed.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libbd_plug/qv_disk_plug.h"

#if defined(QV_PLUG_NO_SYNC)
#define QV_PLUG_NAME "plugmem_nosync"
#elif defined(QV_PLUG_NO_PWRITE)
#define QV_PLUG_NAME "plugmem_nopwrite"
#else
#define QV_PLUG_NAME "plugmem"
#endif

namespace {

const bd_plug_host* g_host = nullptr;

struct disk {
  std::vector<unsigned char> data;
  bool fixed = false;
  bool fail = false;
  int last_errno = 0;
  int syncs = 0;
};

long long query_num(const std::string& url, const char* key) {
  const std::string k = std::string(key) + "=";
  size_t at = url.find('?');
  while (at != std::string::npos) {
    ++at;
    if (url.compare(at, k.size(), k) == 0) return std::atoll(url.c_str() + at + k.size());
    at = url.find('&', at);
  }
  return 0;
}

disk* D(void* h) { return static_cast<disk*>(h); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* qv_disk_plug_name(void) { return QV_PLUG_NAME; }
__attribute__((visibility("default"))) const char* qv_disk_plug_version(void) { return "1.0"; }
__attribute__((visibility("default"))) const char* qv_disk_plug_support_exts(void) {
  return ".pmem";
}
__attribute__((visibility("default"))) uint32_t qv_disk_plug_support_open(void) { return 3; }

__attribute__((visibility("default"))) int qv_disk_plug_init(const bd_plug_host* host) {
  if (host != nullptr && host->size >= sizeof(bd_plug_host)) {
    g_host = host;
    g_host->log(7, QV_PLUG_NAME, __FILE__, __LINE__, __func__, "plug-in %s ready\n", QV_PLUG_NAME);
  }
  return 0;
}

__attribute__((visibility("default"))) int qv_disk_plug_probe(const char* url, uint32_t) {
  const std::string prefix = QV_PLUG_NAME "://";
  return std::strncmp(url, prefix.c_str(), prefix.size()) == 0 ? 0 : -1;
}

__attribute__((visibility("default"))) void* qv_disk_plug_open(const char* url, uint32_t,
                                                               char* err) {
  const long long size = query_num(url, "size");
  if (size <= 0) {
    std::strcpy(err, "plugmem: size missing");
    return nullptr;
  }
  auto* d = new (std::nothrow) disk();
  if (d == nullptr) return nullptr;
  d->data.assign(static_cast<size_t>(size), 0);
  d->fixed = query_num(url, "fixed") != 0;
  d->fail = query_num(url, "fail") != 0;
  return d;
}

__attribute__((visibility("default"))) int qv_disk_plug_close(void* h) {
  delete D(h);
  return 0;
}
__attribute__((visibility("default"))) int qv_disk_plug_last_errno(void* h) {
  return D(h)->last_errno;
}
__attribute__((visibility("default"))) int64_t qv_disk_plug_fsize(void* h) {
  return static_cast<int64_t>(D(h)->data.size());
}
__attribute__((visibility("default"))) int qv_disk_plug_sector_size(void*) { return 512; }
__attribute__((visibility("default"))) int qv_disk_plug_is_fixed_size(void* h) {
  return D(h)->fixed ? 1 : 0;
}

__attribute__((visibility("default"))) int64_t qv_disk_plug_pread(void* h, void* buf, size_t len,
                                                                  int64_t off) {
  disk* d = D(h);
  if (d->fail) {
    d->last_errno = EIO;
    return -1;
  }
  if (off < 0 || static_cast<uint64_t>(off) >= d->data.size()) return 0;
  const size_t n = std::min(len, d->data.size() - static_cast<size_t>(off));
  std::memcpy(buf, d->data.data() + off, n);
  return static_cast<int64_t>(n);
}

#ifndef QV_PLUG_NO_PWRITE
__attribute__((visibility("default"))) int64_t qv_disk_plug_pwrite(void* h, const void* buf,
                                                                   size_t len, int64_t off) {
  disk* d = D(h);
  if (d->fail || off < 0) {
    d->last_errno = d->fail ? EIO : EINVAL;
    return -1;
  }
  const size_t end = static_cast<size_t>(off) + len;
  if (end > d->data.size()) {
    if (d->fixed) {
      d->last_errno = ENOSPC;
      return -1;
    }
    d->data.resize(end, 0);
  }
  std::memcpy(d->data.data() + off, buf, len);
  return static_cast<int64_t>(len);
}
#endif

#ifndef QV_PLUG_NO_SYNC
__attribute__((visibility("default"))) int qv_disk_plug_sync(void* h) {
  disk* d = D(h);
  if (d->fail) {
    d->last_errno = EIO;
    return -1;
  }
  ++d->syncs;
  return 0;
}
#endif

}  // extern "C"
