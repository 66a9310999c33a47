// A field written without the lock that guards it, and a function that needs a lock called
// without it: the thread-safety check must refuse this file, or it checks nothing.
#include "libpal/env/pl_mutex.h"

namespace {

struct table {
  qv::mutex mu;
  int count GUARDED_BY(mu) = 0;
};

void bump(table& t) REQUIRES(t.mu) { t.count++; }

}  // namespace

int main() {
  table t;
  t.count = 1;
  bump(t);
  const qv::lock g(t.mu);
  bump(t);
  return 0;
}
