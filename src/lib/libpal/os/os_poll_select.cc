// The select kind of the poller, waiting with poll(2). Each pass takes a snapshot of the
// registered objects under the lock, waits without it, then gathers the ready objects (checked
// against the current list, so an object removed meanwhile is not reported) and dispatches them
// in descriptor order with no lock held, so callbacks may insert and remove objects.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/os/os_poll_impl.h"

namespace {

struct poller_event {
  int64_t fd;
  void* user;
  uint64_t bits;
};

int handle_fd(uint64_t h) {
  return static_cast<int>(static_cast<int64_t>(h) - 1);
}

// A connected, non-blocking, close-on-exec pair of local stream sockets as handles.
bool make_pair(uint64_t pair[2]) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
  pair[0] = static_cast<uint64_t>(fds[0]) + 1;
  pair[1] = static_cast<uint64_t>(fds[1]) + 1;
  return true;
}

void close_handles(uint64_t pair[2]) {
  for (int i = 0; i < 2; i++) {
    if (pair[i] != 0) (void)close(handle_fd(pair[i]));
    pair[i] = 0;
  }
}

// Creates a wake-up pair and puts it in place of the current one (whose receiving end leaves the
// list and whose sockets are closed); 0 or -1 (logged, the poller then has no pair).
int replace_pair(os_poller* p) {
  uint64_t fresh[2] = {0, 0};
  if (!make_pair(fresh)) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "os_socket_pair error: ");
  }
  uint64_t old[2];
  {
    // Under the lock, so a concurrent kill or wake-up never writes to a closed descriptor.
    const qv::lock guard(p->lock);
    old[0] = p->pair[0];
    old[1] = p->pair[1];
    p->pair[0] = fresh[0];
    p->pair[1] = fresh[1];
  }
  if (old[1] != 0) {
    os_poller_object obj{OS_POLLER_OBJECT_SOCKET, old[1]};
    (void)os_poller_select_remove(p, &obj);
  }
  close_handles(old);
  if (fresh[0] == 0) return -1;
  os_poller_object obj{OS_POLLER_OBJECT_SOCKET, fresh[1]};
  if (!os_poller_select_insert(p, &obj, OS_POLLER_EV_READ, nullptr)) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "os_poller_select_insert error: ");
    const qv::lock guard(p->lock);
    close_handles(p->pair);
    return -1;
  }
  return 0;
}

void send_byte(os_poller* p, char c) {
  const qv::lock guard(p->lock);
  if (p->pair[0] != 0) (void)send(handle_fd(p->pair[0]), &c, 1, MSG_NOSIGNAL);
}

// Bits of one ready entry from what poll reported. A hang-up or error makes the entry ready for
// what it waits for (as select reports it); a descriptor that is not open is reported as an error
// on its own entry.
uint64_t entry_bits(const pollfd& pf, uint64_t flags) {
  if ((pf.revents & POLLNVAL) != 0) return OS_POLLER_EV_ERR;
  uint64_t interest = flags & (OS_POLLER_EV_READ | OS_POLLER_EV_WRITE);
  uint64_t bits = 0;
  if ((pf.revents & POLLIN) != 0) bits |= OS_POLLER_EV_READ;
  if ((pf.revents & POLLOUT) != 0) bits |= OS_POLLER_EV_WRITE;
  if ((pf.revents & (POLLERR | POLLHUP)) != 0) bits |= interest;
  bits &= interest;
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(pf.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
    bits |= OS_POLLER_EV_ERR;
  }
  return bits;
}

std::vector<os_poller_entry>::iterator find_entry(os_poller* p, int64_t fd) REQUIRES(p->lock) {
  auto it = std::lower_bound(p->list.begin(), p->list.end(), fd,
                             [](const os_poller_entry& e, int64_t v) { return e.fd < v; });
  return it != p->list.end() && it->fd == fd ? it : p->list.end();
}

}  // namespace

os_poller* os_poller_select_init(void* priv) {
  std::unique_ptr<os_poller> p(new (std::nothrow) os_poller);
  PL_CHK_ASSERT("pal", p, nullptr);
  p->priv = priv;
  p->type = OS_POLLER_TYPE_SELECT;
  p->support = OS_POLLER_SELECT_SUPPORT;
  p->exit = os_poller_select_exit;
  p->kill = os_poller_select_kill;
  p->spak = os_poller_select_spak;
  p->wait = os_poller_select_wait;
  p->insert = os_poller_select_insert;
  p->remove = os_poller_select_remove;
  p->modify = os_poller_select_modify;
  p->attach = nullptr;
  if (replace_pair(p.get()) != 0) return nullptr;
  return p.release();
}

void os_poller_select_exit(os_poller* p) {
  PL_CHK_ASSERT_VOID("pal", p);
  close_handles(p->pair);
  delete p;
}

void os_poller_select_kill(os_poller* p) {
  PL_CHK_ASSERT_VOID("pal", p);
  p->killed.store(true);
  send_byte(p, 'k');
}

void os_poller_select_spak(os_poller* p) {
  PL_CHK_ASSERT_VOID("pal", p);
  send_byte(p, 'p');
}

namespace {

// Makes room for one more entry in the list (the caller holds the lock), so that storing it
// cannot fail half way; false (errno ENOMEM) when there is no memory for it.
bool room_for_one(os_poller* p) REQUIRES(p->lock) {
  if (p->list.size() < p->list.capacity()) return true;
  return pl_border_void([p] {
    p->lock.assert_held();
    p->list.reserve(std::max<size_t>(16, 2 * p->list.size()));
  });
}

}  // namespace

int os_poller_select_list_set(os_poller* p, int64_t fd, void* user, uint64_t flags) {
  auto it = std::lower_bound(p->list.begin(), p->list.end(), fd,
                             [](const os_poller_entry& e, int64_t v) { return e.fd < v; });
  if (it != p->list.end() && it->fd == fd) {
    it->user = user;
    it->flags = flags;
    return 0;
  }
  return pl_border(-1, [&] {
    p->lock.assert_held();
    p->list.insert(it, os_poller_entry{fd, user, flags});
    return 1;
  });
}

bool os_poller_select_insert(os_poller* p, os_poller_object* obj, uint64_t events, void* user) {
  int64_t fd = static_cast<int64_t>(obj->handle) - 1;
  PL_CHK_ASSERT("pal", fd >= 0, false);
  const qv::lock guard(p->lock);
  if (p->count >= OS_POLLER_MAX_OBJECTS) return false;
  if (!room_for_one(p)) return false;
  p->maxfd = std::max(p->maxfd, fd);
  // Registering a descriptor again replaces its entry and is not counted twice.
  const int added = os_poller_select_list_set(p, fd, user, events);
  if (added < 0) return false;
  p->count += added;
  return true;
}

bool os_poller_select_remove(os_poller* p, os_poller_object* obj) {
  int64_t fd = static_cast<int64_t>(obj->handle) - 1;
  const qv::lock guard(p->lock);
  auto it = find_entry(p, fd);
  if (it != p->list.end()) {
    p->list.erase(it);
    if (p->count > 0) p->count--;
  }
  return true;
}

bool os_poller_select_modify(os_poller* p, os_poller_object* obj, uint64_t events, void* user) {
  int64_t fd = static_cast<int64_t>(obj->handle) - 1;
  PL_CHK_ASSERT("pal", fd >= 0, false);
  const qv::lock guard(p->lock);
  if (!room_for_one(p)) return false;
  p->maxfd = std::max(p->maxfd, fd);
  const int added = os_poller_select_list_set(p, fd, user, events);
  if (added < 0) return false;
  p->count += added;
  return true;
}

int os_poller_reset_pair(os_poller* p) {
  return replace_pair(p);
}

int os_poller_select_wait(os_poller* p, os_poller_proc func, int timeout_ms) {
  const uint64_t deadline = timeout_ms >= 0 ? os_clock_ms() + static_cast<uint64_t>(timeout_ms) : 0;
  std::vector<pollfd> fds;
  std::vector<uint64_t> flags;
  poller_event events[OS_POLLER_MAX_EVENTS];
  for (;;) {
    int remain = -1;
    if (timeout_ms >= 0) {
      uint64_t now = os_clock_ms();
      if (now >= deadline) return 0;
      remain = static_cast<int>(deadline - now);
    }
    int64_t wake_fd = -1;
    fds.clear();
    flags.clear();
    {
      const qv::lock guard(p->lock);
      wake_fd = handle_fd(p->pair[1]);
      // Both lists get room for every entry first; then nothing below can fail.
      if (!pl_border_void([&] {
            p->lock.assert_held();
            fds.reserve(p->list.size());
            flags.reserve(p->list.size());
          })) {
        return -1;
      }
      for (const os_poller_entry& e : p->list) {
        short want = 0;
        if ((e.flags & OS_POLLER_EV_READ) != 0) want |= POLLIN;
        if ((e.flags & OS_POLLER_EV_WRITE) != 0) want |= POLLOUT;
        if (want == 0) continue;
        fds.push_back(pollfd{static_cast<int>(e.fd), want, 0});
        flags.push_back(e.flags);
      }
    }
    int n = poll(fds.data(), fds.size(), remain);
    if (n == 0) return 0;
    if (n < 0) return errno == EINTR ? 0 : -1;

    int eventn = 0;
    bool woke = false;
    bool reset = false;
    bool full_logged = false;
    {
      const qv::lock guard(p->lock);
      const size_t nfds = fds.size();
      const size_t start =
          static_cast<size_t>(std::find_if(fds.begin(), fds.end(),
                                           [&](const pollfd& f) { return f.fd >= p->resume_fd; }) -
                              fds.begin());
      p->resume_fd = 0;
      for (size_t k = 0; k < nfds; k++) {
        const pollfd& pf = fds[(start + k) % nfds];
        if (pf.revents == 0) continue;
        if (pf.fd == wake_fd) {
          // Every byte queued so far is one wake-up; what a kill means is in its flag.
          char c[256];
          ssize_t r = recv(pf.fd, c, sizeof(c), 0);
          if (r <= 0) {
            LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "recv ret=%d error: ", static_cast<int>(r));
            reset = true;
            break;
          }
          while (r == static_cast<ssize_t>(sizeof(c))) r = recv(pf.fd, c, sizeof(c), 0);
          woke = true;
          continue;
        }
        auto it = find_entry(p, pf.fd);
        if (it == p->list.end()) continue;  // removed while the wait ran
        uint64_t bits = entry_bits(pf, it->flags);
        if (bits == 0) continue;
        if (eventn >= OS_POLLER_MAX_EVENTS) {
          // The rest stay ready and are reported by the next pass, which starts with them.
          if (!full_logged) {
            p->resume_fd = pf.fd;
            LOGE("pal", "expr[%s]: chk_assert failed\n", "eventn < pl_arrayn(poller_events)");
            pl_dump_stack();
            full_logged = true;
          }
          continue;
        }
        events[eventn++] = poller_event{pf.fd, it->user, bits | (it->flags & OS_POLLER_EV_ONESHOT)};
      }
    }
    // A kill still lets the objects ready in this pass have their callbacks.
    bool killed = p->killed.exchange(false);
    if (reset) {
      if (os_poller_reset_pair(p) == 0 && !killed) return 0;
      killed = true;
    }
    // A pass that started past the lowest descriptor gathered two runs: dispatch them in
    // descriptor order.
    std::sort(events, events + eventn,
              [](const poller_event& a, const poller_event& b) { return a.fd < b.fd; });
    for (int i = 0; i < eventn; i++) {
      os_poller_object obj{OS_POLLER_OBJECT_SOCKET, static_cast<uint64_t>(events[i].fd) + 1};
      uint64_t bits = events[i].bits;
      if ((bits & OS_POLLER_EV_ONESHOT) != 0) {
        (void)os_poller_select_remove(p, &obj);
        bits &= ~OS_POLLER_EV_ONESHOT;
      }
      (void)func(p, &obj, bits, events[i].user);
    }
    if (killed) return -1;
    if (eventn > 0) return eventn;
    if (woke) return 0;
  }
}
