// The process-wide order of writers by identity: one table of the holds in force, each the
// caller's own object linked in while it holds (so holding allocates nothing), a lock over the
// table and one condition that a letting-go wakes the waiters with; the identities of files,
// names and open devices; the process's own id as a serving instance and its kernel's id.
#include "libblock/bd_order.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/hash/xxh3.h"
#include "libpal/os/os_host.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/random.h"

namespace {

struct order_table {
  qv::mutex mu;  // guards the list of holds and the count of waiters
  std::condition_variable cv;
  qv::order_hold* head GUARDED_BY(mu) = nullptr;
  int waiters GUARDED_BY(mu) = 0;
};

// Never destroyed: a connection thread left detached at the stop may still let a hold go.
alignas(order_table) unsigned char g_table_room[sizeof(order_table)];

order_table& table() {
  static order_table* t = new (g_table_room) order_table();
  return *t;
}

// What tells the holds of one thread from another's.
thread_local const char t_self = 0;

bool counts(const bd_order_range& r) { return r.id.kind != BD_IDENT_NONE && r.lo < r.hi; }

}  // namespace

namespace qv {

bool order_hold::meets(const order_hold& o) const {
  for (size_t i = 0; i < count_; i++) {
    const bd_order_range& x = ranges_[i];
    if (!counts(x)) continue;
    for (size_t j = 0; j < o.count_; j++) {
      const bd_order_range& y = o.ranges_[j];
      if (counts(y) && x.id == y.id && x.lo < y.hi && y.lo < x.hi) return true;
    }
  }
  return false;
}

void order_hold::hold(const bd_order_range* r, size_t n) {
  release();
  bool any = false;
  for (size_t i = 0; i < n && !any; i++) any = counts(r[i]);
  if (!any) return;
  ranges_ = r;
  count_ = n;
  owner_ = &t_self;
  order_table& t = table();
  qv::lock l(t.mu);
  const auto free_to_go = [&] {
    t.mu.assert_held();
    for (const order_hold* o = t.head; o != nullptr; o = o->next_) {
      if (o->owner_ != owner_ && meets(*o)) return false;
    }
    return true;
  };
  (void)qv::wait_ms(t.cv, l, -1, free_to_go, &t.waiters);
  next_ = t.head;
  prev_ = nullptr;
  if (t.head != nullptr) t.head->prev_ = this;
  t.head = this;
  held_ = true;
}

void order_hold::release() {
  if (!held_) return;
  order_table& t = table();
  const qv::lock l(t.mu);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    t.head = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  held_ = false;
  if (t.waiters > 0) t.cv.notify_all();
}

}  // namespace qv

int bd_ident_of_file(os_file* f, bd_ident* out) {
  os_stat_info st{};
  if (f == nullptr || !os_file_fstat(f, &st)) return -1;
  if (S_ISBLK(st.mode)) {
    *out = bd_ident{BD_IDENT_BDEV, st.rdev, 0};
  } else {
    *out = bd_ident{BD_IDENT_FILE, st.dev, st.ino};
  }
  // A handle that answered its stat is the file layer's own: its word is the descriptor, which
  // the mark checks against the stat's numbers before it asks anything of it.
  const int64_t fd = os_file_fd(f);
  out->mark = fd >= 0 && fd <= INT32_MAX ? os_fd_mark(static_cast<int>(fd), st.dev, st.ino) : 0;
  out->namer = BD_NAMER_HERE;
  return 0;
}

bool bd_ident_same(const bd_ident& x, const bd_ident& y) {
  return x.kind != BD_IDENT_NONE && x == y && x.mark == y.mark;
}

bool bd_ident_two(const bd_ident& x, const bd_ident& y) {
  if (x.kind == BD_IDENT_NONE || y.kind == BD_IDENT_NONE) return true;
  if (x.namer == 0 || x.namer != y.namer) return false;
  return !(x == y) || (x.mark != 0 && y.mark != 0 && x.mark != y.mark);
}

bd_ident bd_ident_of_name(const char* what, const char* text) {
  uint8_t t[PL_XXH3_128_DIGEST_LEN];
  uint8_t w[PL_XXH3_128_DIGEST_LEN];
  pl_xxh3_128_sum(text, std::strlen(text), t);
  pl_xxh3_128_sum(what, std::strlen(what), w);
  uint64_t t1 = 0, t2 = 0, w1 = 0, w2 = 0;
  std::memcpy(&t1, t, 8);
  std::memcpy(&t2, t + 8, 8);
  std::memcpy(&w1, w, 8);
  std::memcpy(&w2, w + 8, 8);
  // Rotated, so that the same text under two names never gives the same identity by symmetry.
  return bd_ident{BD_IDENT_NAME, t1 ^ ((w1 << 17) | (w1 >> 47)), t2 ^ w2};
}

namespace {

// A namer's digest of text: never 0 (a name that tells nothing) nor BD_NAMER_HERE.
uint64_t namer_of(const char* text) {
  uint8_t d[PL_XXH3_128_DIGEST_LEN];
  pl_xxh3_128_sum(text, std::strlen(text), d);
  uint64_t v = 0;
  std::memcpy(&v, d, sizeof v);
  return v > BD_NAMER_HERE ? v : v + 2;
}

}  // namespace

bd_ident bd_ident_served(const char* kernel, const char* host, unsigned port, const bd_ident& st) {
  const auto kind = static_cast<unsigned>(st.kind);
  const auto a = static_cast<unsigned long long>(st.a), b = static_cast<unsigned long long>(st.b);
  char who[URL_BUF_SIZE + 32];
  if (kernel != nullptr && kernel[0] != '\0') {
    (void)snprintf(who, sizeof who, "kernel:%s", kernel);
  } else {
    // The host as the URL spells it and the port, all in lower case: host names are alike in
    // any case.
    (void)snprintf(who, sizeof who, "url:%s:%u", host != nullptr ? host : "", port);
    for (char* c = who; *c != '\0'; c++) {
      *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    }
  }
  char text[sizeof who + 64];
  (void)snprintf(text, sizeof text, "%s/%u/%llx/%llx", who, kind, a, b);
  bd_ident id = bd_ident_of_name("qvsd", text);
  id.mark = st.mark;
  // Only numbers that kernel gives its files and devices tell two of its storages apart.
  if (st.kind == BD_IDENT_FILE || st.kind == BD_IDENT_BDEV) id.namer = namer_of(who);
  return id;
}

void bd_order_ident(bd_dev* dev, bd_ident* id, int64_t* base) {
  *id = dev->ident;
  int64_t w[2] = {};
  *base = bd_get_window(dev, w) == 0 ? w[0] : 0;
}

namespace {

// Trivially destructible: read by any thread until the process ends.
struct self_id {
  char text[33];
};

self_id make_self_id() {
  uint8_t raw[16] = {};
  if (pl_random_fill(raw, sizeof raw) != 0) {
    // No random source: the process's number and the time, which no other live process shares.
    timespec t{};
    (void)clock_gettime(CLOCK_REALTIME, &t);
    const int64_t seed[3] = {getpid(), t.tv_sec, t.tv_nsec};
    pl_xxh3_128_sum(seed, sizeof seed, raw);
  }
  self_id id{};
  for (size_t i = 0; i < sizeof raw; i++) {
    (void)snprintf(id.text + 2 * i, 3, "%02x", static_cast<unsigned>(raw[i]));
  }
  return id;
}

}  // namespace

const char* bd_self_id() {
  static const self_id id = make_self_id();
  return id.text;
}

const char* bd_kernel_id() {
  static const self_id id = [] {
    self_id k{};
    (void)os_boot_id(k.text, sizeof k.text);
    return k;
  }();
  return id.text;
}
