// Accepts from the machine itself whose owner only the socket tables can name (the kernel's
// socket diagnostics cannot be asked here): they wait, each with its socket and without a
// thread, for a reading of the tables begun after its accept, and one thread, "owners", reads
// them at most ten times a second while any wait. One reading names the owner of every socket
// it lists, so a local account's flood of connects costs a reading for each tenth of a second,
// however many connects it makes, and every account (root's among them) is counted as its own
// on that route too.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <utility>

#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/network/os_socket_owner.h"
#include "libpal/os/os_thread.h"
#include "libqvsd/internal/sd_srv_int.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_srv.h"

namespace {

// Readings at most this often; accepts waiting at most this many, and never more than the
// places before login (each holds its socket, beside the daemon's reserve for accepted
// connections: past them an accept counts as the loopback network at once).
constexpr uint64_t kReadingGapMs = 100;
constexpr size_t kWaitingMax = 1024;

size_t waiting_max(const sd_server* srv) {
  const int room = qvsd_conf_prelogin_max(srv_server_conf(srv));
  return room > 0 ? std::min(kWaitingMax, static_cast<size_t>(room)) : kWaitingMax;
}

struct waiting_accept {
  sd_server* srv;
  qv::unique_sock sock;
  os_ipaddr peer;
  uint64_t accepted_ms;
};

struct owner_wait {
  qv::mutex mu;
  std::condition_variable woken;
  std::deque<waiting_accept> waiting GUARDED_BY(mu);
  // The thread is taking accepts on that it took out of waiting (they name their listeners).
  bool settling GUARDED_BY(mu) = false;
  std::condition_variable settled;
  bool stop GUARDED_BY(mu) = false;
  os_thread* thread GUARDED_BY(mu) = nullptr;
};

owner_wait& waits() {
  // Never destroyed: an accepting thread may still come at exit.
  static auto* w = new owner_wait();
  return *w;
}

// Takes an accept on, its stranger named by found and owner (os_tcp_socket_uid's results), its
// first bytes looked at now.
void take_on(waiting_accept& a, int found, uint32_t owner) {
  srv_stranger who;
  uint32_t uid = 0;
  if (srv_stranger_by_owner(found, owner, &a.peer, &who, &uid) != srv_owner::known) return;
  uint32_t need = 0;
  const srv_first first = srv_first_bytes(a.sock.get(), srv_server_tls(a.srv), &need);
  (void)srv_accept_admit(a.srv, std::move(a.sock), &a.peer, who, uid, first, need);
}

// Takes on the accepts a reading begun after them names; keeps waiting those that came after it
// began, ahead of those that came meanwhile: their connect may have come after it too, and what
// it lists of their address pair may be another socket's (one its owner closed, whose pair a
// connecting port took again). Without memory to keep one waiting, it is closed.
void settle(owner_wait& w, const os_tcp_owners* reading) {
  std::deque<waiting_accept> mine;
  {
    const qv::lock g(w.mu);
    mine.swap(w.waiting);
    w.settling = true;
  }
  std::deque<waiting_accept> later;
  for (waiting_accept& a : mine) {
    if (reading != nullptr && a.accepted_ms >= os_tcp_owners_read_ms(reading)) {
      (void)pl_border_void([&] { later.push_back(std::move(a)); });
      continue;
    }
    uint32_t owner = 0;
    const int found = reading != nullptr
                          ? os_tcp_owners_connecting(reading, a.sock.get(), &a.peer, &owner)
                          : -1;
    take_on(a, found, owner);
  }
  const qv::lock g(w.mu);
  auto* waiting = &w.waiting;  // the lambda runs here, under the lock
  (void)pl_border_void([&] {
    waiting->insert(waiting->begin(), std::make_move_iterator(later.begin()),
                    std::make_move_iterator(later.end()));
  });
  w.settling = false;
  w.settled.notify_all();
}

long owners_thread(void*) {
  owner_wait& w = waits();
  uint64_t last_ms = 0;
  for (;;) {
    {
      qv::lock g(w.mu);
      (void)qv::wait_ms(w.woken, g, -1, [&] {
        w.mu.assert_held();
        return w.stop || !w.waiting.empty();
      });
      if (w.stop) break;
      // At most one reading each kReadingGapMs.
      const uint64_t now = os_clock_ms();
      if (last_ms != 0 && now < last_ms + kReadingGapMs) {
        (void)qv::wait_ms(w.woken, g, static_cast<int64_t>(last_ms + kReadingGapMs - now), [&] {
          w.mu.assert_held();
          return w.stop;
        });
        if (w.stop) break;
      }
    }
    last_ms = os_clock_ms();
    os_tcp_owners* reading = os_tcp_owners_read();
    settle(w, reading);
    os_tcp_owners_free(reading);
  }
  return 0;
}

}  // namespace

int srv_owner_wait(sd_server* srv, qv::unique_sock sock, const os_ipaddr* peer) {
  owner_wait& w = waits();
  {
    const qv::lock g(w.mu);
    if (w.thread == nullptr && !w.stop) {
      w.thread = os_thread_init("owners", owners_thread, nullptr, 0);
    }
    if (w.thread != nullptr && !w.stop && w.waiting.size() < waiting_max(srv)) {
      auto* waiting = &w.waiting;  // the lambda runs here, under the lock
      // The socket moves in only once there is room for it.
      if (pl_border_void([&] { waiting->push_back({srv, qv::unique_sock(), *peer, 0}); })) {
        w.waiting.back().sock = std::move(sock);
        w.waiting.back().accepted_ms = os_clock_ms();
        w.woken.notify_one();
        return 0;
      }
    }
  }
  // No room to wait: from the loopback network, as where no owner can be read.
  uint32_t need = 0;
  const srv_first first = srv_first_bytes(sock.get(), srv_server_tls(srv), &need);
  srv_stranger who;
  uint32_t uid = 0;
  (void)srv_stranger_by_owner(-1, 0, peer, &who, &uid);
  return srv_accept_admit(srv, std::move(sock), peer, who, uid, first, need);
}

void srv_owners_forget(const sd_server* srv) {
  owner_wait& w = waits();
  std::deque<waiting_accept> gone;  // their sockets close once the lock is released
  qv::lock g(w.mu);
  (void)qv::wait_ms(w.settled, g, -1, [&] {
    w.mu.assert_held();
    return !w.settling;
  });
  for (auto it = w.waiting.begin(); it != w.waiting.end();) {
    if (it->srv != srv) {
      ++it;
      continue;
    }
    auto* out = &gone;  // the lambda runs here, under the lock
    if (!pl_border_void([&] { out->push_back(std::move(*it)); })) it->sock.reset();
    it = w.waiting.erase(it);
  }
}

void srv_owners_stop() {
  owner_wait& w = waits();
  os_thread* thread = nullptr;
  std::deque<waiting_accept> left;
  {
    const qv::lock g(w.mu);
    w.stop = true;
    std::swap(thread, w.thread);
    w.woken.notify_all();
  }
  if (thread != nullptr) (void)os_thread_wait_kill_exit(thread, SD_STOP_JOIN_MS, nullptr);
  {
    const qv::lock g(w.mu);
    left.swap(w.waiting);
    // A later start waits again.
    w.stop = false;
  }
  // Their sockets close here.
}
