// Fuzz target of project files: outside bytes as a project in a directory of its own, opened
// read-only the way a user with path rules opens it (every name checked and kept beneath the
// directory) on a thread with the stack a service connection gets. A project may name itself,
// through its base, a RAID member or a "wcache" URL, so every shape of nesting is tried; the
// open must answer (opened or refused), never overflow the stack or read outside a buffer. The
// replay fails unless some project opened.
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "libblock/bd.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_thread.h"
#include "libqvi/libqvi.h"
#include "support/fuzz_scratch.h"

namespace {

std::string g_dir;  // ends in "/"
std::atomic<int> g_opened{0};  // projects opened

// Only names beneath the project's directory pass, as for a user whose rules allow only it.
int beneath(void*, const char* path, uint32_t, int, pl_errp* errp) {
  if (std::strncmp(path, g_dir.c_str(), g_dir.size()) == 0 && std::strstr(path, "..") == nullptr)
    return 0;
  ERRP_SET(errp, VERR_ACCESS_DENIED, "outside");
  return -1;
}
os_file* open_file(void*, const char* path, uint32_t flags, pl_errp*) {
  return os_file_open(path, flags);
}

struct job {
  std::string path;
};

long open_project(void* arg) {
  const auto* j = static_cast<job*>(arg);
  const bd_caller ruled{nullptr, nullptr, beneath, open_file};
  pl_errp e{};
  bd_dev* d = bd_open2s(j->path.c_str(), OS_PF_RO | OS_PF_BDEV, &ruled, &e);
  if (d != nullptr) {
    ++g_opened;
    char b[512];
    (void)bd_pread(d, b, sizeof b, 0);
    (void)bd_close(d);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  if (g_dir.empty()) {
    pl_errp e{};
    if (bd_qvi_init(&e) != 0) abort();
    g_dir = qv_fuzz::scratch_dir("qvi_fuzz_") + "/";
    // Something plain to end a chain on.
    FILE* f = std::fopen((g_dir + "base.img").c_str(), "we");
    if (f == nullptr) abort();
    std::fputs(std::string(4096, 'b').c_str(), f);
    std::fclose(f);
  }
  job j{g_dir + "p.qvi"};
  FILE* f = std::fopen(j.path.c_str(), "we");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
  os_thread* th = os_thread_init("qvi_fuzz", open_project, &j, OS_THREAD_STACK_DEFAULT);
  if (th == nullptr) abort();
  if (os_thread_wait(th, -1, nullptr) != 0) abort();
  (void)os_thread_exit(th);
  return 0;
}

extern "C" const char* qv_fuzz_unreached() {
  return g_opened.load() > 0 ? nullptr : "no project opened";
}
