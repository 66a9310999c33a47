// Helpers of the stream tests: the layer started as the platform start does and a recording
// driver. Temporary directories and whole-file reads and writes come from the shared test support.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "libpal/os/os_fd.h"
#include "libpal/vfile/qvfile.h"
#include "libpal/vfile/qvfile_drv.h"
#include "support/fs_fixture.h"

inline void qvtest_start() {
  (void)pl_file_init();
  (void)qvfile_init();
}

// A driver that keeps the written bytes in a string and counts calls; it can cut every write to
// max_write bytes and fail writes or its close on request.
struct rec_state {
  std::string data;
  size_t pos = 0;
  int writes = 0;
  size_t max_write = SIZE_MAX;
  bool fail_write = false;
  bool fail_close = false;
  bool closed = false;
};

inline int64_t rec_write(void* h, const void* p, size_t n) {
  auto* s = static_cast<rec_state*>(h);
  s->writes++;
  if (s->fail_write) return -1;
  if (n > s->max_write) n = s->max_write;
  if (s->data.size() < s->pos + n) s->data.resize(s->pos + n);
  s->data.replace(s->pos, n, static_cast<const char*>(p), n);
  s->pos += n;
  return static_cast<int64_t>(n);
}

inline int64_t rec_read(void* h, void* p, size_t n) {
  auto* s = static_cast<rec_state*>(h);
  if (s->pos >= s->data.size()) return 0;
  const size_t m = std::min(n, s->data.size() - s->pos);
  memcpy(p, s->data.data() + s->pos, m);
  s->pos += m;
  return static_cast<int64_t>(m);
}

inline int64_t rec_seek(void* h, int64_t off, int whence) {
  auto* s = static_cast<rec_state*>(h);
  const int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(s->pos)
                                                     : static_cast<int64_t>(s->data.size());
  if (base + off < 0) return -1;
  s->pos = static_cast<size_t>(base + off);
  return static_cast<int64_t>(s->pos);
}

inline int rec_close(void* h) {
  auto* s = static_cast<rec_state*>(h);
  s->closed = true;
  return s->fail_close ? -1 : 0;
}

inline void* rec_open(void* user, const char*, uint32_t) { return user; }

inline qvfile_drv rec_drv(rec_state* s) {
  return qvfile_drv{.open = rec_open,
                    .close = rec_close,
                    .seek = rec_seek,
                    .read = rec_read,
                    .write = rec_write,
                    .user = s};
}
