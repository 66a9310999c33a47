// The last-resort tools after a failed check.
#include "libpal/basic/pl_check.h"

void pl_dump_stack() {
  // This platform gives no text of the call stack; nothing is logged.
}

void pl_assert_crash() {
  // A write to address 0 gives a core with the failing frame on top; the trap ends the process
  // should address 0 ever be mapped.
  int* volatile zero = nullptr;
  *zero = 0;
  __builtin_trap();
}
