// Fuzz target of the qvz reader: outside bytes as an image file (header, record walk, trailing
// index) with a side file made of the image's GUID and entries taken from the input, opened
// read-only and read at the start, the middle and the end, block by block in packed form, and
// opened for writing (the chain check) with one block appended when the open is accepted.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/comm/verror.h"
#include "libpal/os/os_flags.h"
#include "libqvz/libqvz.h"
#include "support/fuzz_scratch.h"

namespace {

void put(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);
}

void read_some(qvz_handle* h) {
  const int64_t size = qvz_size(h);
  std::vector<uint8_t> buf(70000);
  for (int64_t off : {int64_t{0}, size / 2, size - 100, size}) {
    if (off < 0) continue;
    (void)qvz_pread(h, off, buf.data(), buf.size());
  }
  const uint32_t bl = qvz_get_block_len(h);
  if (bl == 0 || bl > (1u << 20)) return;
  std::vector<uint8_t> z(2 * size_t{bl});
  for (int i = 0; i < 16; ++i) {
    uint32_t zlen = 0;
    if (qvz_preadz(h, int64_t{i} * bl, z.data(), bl, &zlen) <= 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string img = qv_fuzz::scratch_dir("qvz_fuzz_") + "/f.qvz";
  put(img, data, size);
  std::vector<uint8_t> side(16, 0);
  if (size >= 64) std::memcpy(side.data(), data + 48, 16);
  for (size_t i = 64; i + 8 <= size && side.size() < 16 + 8 * 4; i += 8)
    side.insert(side.end(), data + i, data + i + 8);
  put(img + "_off", side.data(), side.size());
  pl_errp e{};
  if (qvz_handle* h = qvz_open(img.c_str(), OS_PF_RO, &e)) {
    read_some(h);
    (void)qvz_close(h);
  }
  if (qvz_handle* h = qvz_open(img.c_str(), OS_PF_RW | OS_PF_APPEND, &e)) {
    static const uint8_t block[4096] = {1, 2, 3};
    const uint32_t bl = qvz_get_block_len(h);
    if (bl > 0 && bl <= sizeof block) (void)qvz_pwrite(h, -1, block, bl);
    (void)qvz_close(h);
  }
  return 0;
}
