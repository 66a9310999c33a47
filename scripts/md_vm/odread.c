/* Writes bytes OFFSET .. OFFSET+LENGTH of a block device to standard output, read with O_DIRECT
 * (the device's own data, not the page cache): whole aligned blocks are read and the asked range
 * cut out of them. Built static on the host and run in the md test machine.
 * usage: odread DEVICE OFFSET LENGTH */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { ALIGN = 4096, CHUNK = 1 << 20 };

static int write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: odread DEVICE OFFSET LENGTH\n");
    return 2;
  }
  char* end = NULL;
  errno = 0;
  unsigned long long off = strtoull(argv[2], &end, 10);
  if (errno != 0 || *end != '\0') return 2;
  unsigned long long len = strtoull(argv[3], &end, 10);
  if (errno != 0 || *end != '\0' || off + len < off) return 2;
  int fd = open(argv[1], O_RDONLY | O_DIRECT);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  char* buf = NULL;
  if (posix_memalign((void**)&buf, ALIGN, CHUNK) != 0) return 1;
  unsigned long long pos = off - off % ALIGN;
  const unsigned long long stop = off + len;
  while (pos < stop) {
    ssize_t r = pread(fd, buf, CHUNK, (off_t)pos);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      fprintf(stderr, "odread: %s at %llu: %s\n", argv[1], pos, r < 0 ? strerror(errno) : "end");
      return 1;
    }
    unsigned long long from = pos < off ? off - pos : 0;
    unsigned long long to = (unsigned long long)r;
    if (pos + to > stop) to = stop - pos;
    if (to > from && write_all(buf + from, (size_t)(to - from)) != 0) return 1;
    pos += (unsigned long long)r;
  }
  return 0;
}
