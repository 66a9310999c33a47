// The last-resort tools after a failed check: the call stack as text, and the crash trap.
#include "libpal/basic/pl_check.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr int kMaxFrames = 64;

}  // namespace

void pl_dump_stack() {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  // The frames start at the caller's: those of this function (and of a sanitizer's wrapper of
  // backtrace) come before it.
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == __builtin_return_address(0)) {
      first = i;
      break;
    }
  }
  // One line a frame in the form the C library's backtrace_symbols gives, built on the stack:
  // a failed check may be one of memory.
  char text[8192];
  size_t used = 0;
  text[0] = '\0';
  for (int i = first; i < n && used < sizeof text; ++i) {
    const auto at = reinterpret_cast<uintptr_t>(frames[i]);
    Dl_info info{};
    int k = 0;
    if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) {
      k = snprintf(text + used, sizeof text - used, "[0x%jx]\n", static_cast<uintmax_t>(at));
    } else if (info.dli_sname != nullptr) {
      k = snprintf(text + used, sizeof text - used, "%s(%s+0x%jx) [0x%jx]\n", info.dli_fname,
                   info.dli_sname,
                   static_cast<uintmax_t>(at - reinterpret_cast<uintptr_t>(info.dli_saddr)),
                   static_cast<uintmax_t>(at));
    } else {
      // Without a symbol the offset is the module's, as addr2line takes it.
      k = snprintf(text + used, sizeof text - used, "%s(+0x%jx) [0x%jx]\n", info.dli_fname,
                   static_cast<uintmax_t>(at - reinterpret_cast<uintptr_t>(info.dli_fbase)),
                   static_cast<uintmax_t>(at));
    }
    if (k < 0 || static_cast<size_t>(k) >= sizeof text - used) {
      text[used] = '\0';
      break;
    }
    used += static_cast<size_t>(k);
  }
  LOGE("pal", "[%s]\n", text);
}

void pl_dump_stack_fd(int fd) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, n, fd);
}

void pl_dump_stack_prepare() {
  // The first backtrace loads the unwinder, which allocates; later ones do not.
  void* frame = nullptr;
  (void)backtrace(&frame, 1);
}

void pl_assert_crash() {
  // A write to address 0 gives a core with the failing frame on top; the trap ends the process
  // should address 0 ever be mapped.
  int* volatile zero = nullptr;
  *zero = 0;
  __builtin_trap();
}
