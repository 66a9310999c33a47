// A stand-in AFF4 library for the "aff4" driver's tests: the six entry points over a raw file
// (the "container" holds one object, its bytes). Built as "libaff4.dll"; the variant built with
// AFF4_STANDIN_NO_READ lacks AFF4_read. AFF4_open fails with the OS errno of its open, and with
// EPROTO for a file that begins "BAD!".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern "C" {

__attribute__((visibility("default"))) const char* AFF4_version() {
  return "aff4 stand-in 1.0";
}

__attribute__((visibility("default"))) void AFF4_init() {}

__attribute__((visibility("default"))) int AFF4_open(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char head[4] = {};
  if (pread(fd, head, 4, 0) == 4 && std::memcmp(head, "BAD!", 4) == 0) {
    close(fd);
    errno = EPROTO;
    return -1;
  }
  return fd;
}

__attribute__((visibility("default"))) uint64_t AFF4_object_size(int h) {
  struct stat st {};
  return fstat(h, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

#ifndef AFF4_STANDIN_NO_READ
__attribute__((visibility("default"))) int AFF4_read(int h, uint64_t off, void* buf, int len) {
  const ssize_t r = pread(h, buf, static_cast<size_t>(len), static_cast<off_t>(off));
  return r < 0 ? -1 : static_cast<int>(r);
}
#endif

__attribute__((visibility("default"))) int AFF4_close(int h) {
  return close(h);
}
}
