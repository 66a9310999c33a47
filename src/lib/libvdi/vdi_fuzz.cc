// Fuzz target of the VDI reader: outside bytes as an image file, opened read-only (the header
// checks) and read at the start, across the first block boundary, in the middle and at the end
// (the lazily loaded map and the entry checks).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libpal/comm/verror.h"
#include "libpal/os/os_flags.h"
#include "libvdi/libvdi.h"
#include "support/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string img = qv_fuzz::scratch_dir("vdi_fuzz_") + "/f.vdi";
  const int fd = open(img.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);
  pl_errp e{};
  vdi_handle* h = vdi_open(img.c_str(), OS_PF_RO, &e);
  if (h == nullptr) return 0;
  const int64_t disk = vdi_get_size(h);
  std::vector<uint8_t> buf(65536);
  for (int64_t off : {int64_t{0}, int64_t{1024 * 1024 - 100}, disk / 2, disk - 10}) {
    if (off < 0 || vdi_seek(h, off, 0) < 0) continue;
    const size_t n = static_cast<size_t>(std::min<int64_t>(disk - off, 65536));
    (void)vdi_read(h, buf.data(), n);
  }
  (void)vdi_close(h);
  return 0;
}
