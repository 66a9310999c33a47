// Fuzz target of the VMDK writer's resume path: outside bytes as a stream file whose header the
// writer reads back. "fsize" is taken from the header's capacity (so the checks past it are
// reached); an accepted open gets a few grains written after its bytes written and is closed
// (grain tables and header written back).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/comm/verror.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_flags.h"
#include "libvmdk/libvmdk.h"
#include "support/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string img = qv_fuzz::scratch_dir("vmdk_fuzz_") + "/f.vmdk";
  const int fd = open(img.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);
  uint64_t fsize = 1 << 20;
  if (size >= 20) fsize = mem_get_u64(0, data, 12) * 512;
  if (fsize == 0 || fsize > (uint64_t{1} << 62)) return 0;
  const std::string url = img + "?fsize=" + std::to_string(fsize) + "&pack_level=1";
  pl_errp e{};
  vmdk_writer* w = vmdk_open(url.c_str(), OS_PF_WO, nullptr, &e, nullptr);
  if (w == nullptr) return 0;
  std::vector<uint8_t> grain(65536, 0x5a);
  int64_t pos = vmdk_size(w);
  for (int i = 0; i < 3 && pos >= 0; ++i) {
    const int64_t n = vmdk_pwrite(w, grain.data(), grain.size(), pos);
    if (n <= 0) break;
    pos += n;
  }
  (void)vmdk_close(w);
  return 0;
}
