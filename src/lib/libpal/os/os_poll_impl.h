// The poller record and its operation table, shared by the front end and the select kind.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libpal/env/pl_mutex.h"
#include "libpal/os/os_poll.h"

// One registered object, kept sorted by descriptor.
struct os_poller_entry {
  int64_t fd;
  void* user;
  uint64_t flags;
};

struct os_poller {
  void* priv = nullptr;
  uint16_t type = 0;
  uint16_t support = 0;
  void (*exit)(os_poller* p) = nullptr;
  void (*kill)(os_poller* p) = nullptr;
  void (*spak)(os_poller* p) = nullptr;
  int (*wait)(os_poller* p, os_poller_proc func, int timeout_ms) = nullptr;
  bool (*insert)(os_poller* p, os_poller_object* obj, uint64_t events, void* user) = nullptr;
  bool (*remove)(os_poller* p, os_poller_object* obj) = nullptr;
  bool (*modify)(os_poller* p, os_poller_object* obj, uint64_t events, void* user) = nullptr;
  int (*attach)(os_poller* p) = nullptr;
  uint64_t pair[2] = {0, 0};  // wake-up pair: send on [0], receive on [1] (descriptor plus one)
  int64_t maxfd = -1;         // highest descriptor registered so far
  int count = 0;              // registered objects
  // Set by a kill until a wait reports it. The byte on the pair only wakes the waiter: when the
  // pair is full the byte is dropped, but a wake-up is already pending then.
  std::atomic<bool> killed{false};
  // The waiter's own: after a pass with more ready objects than it dispatches, the next pass
  // gathers from this descriptor on (wrapping round), so every ready object gets its turn.
  int64_t resume_fd = 0;
  // The list is changed by any thread and read by the waiter between its waits; the lock keeps
  // a pass from seeing a half-made change.
  qv::mutex lock;
  std::vector<os_poller_entry> list GUARDED_BY(lock);
};

os_poller* os_poller_select_init(void* priv);
void os_poller_select_exit(os_poller* p);
void os_poller_select_kill(os_poller* p);
void os_poller_select_spak(os_poller* p);
int os_poller_select_wait(os_poller* p, os_poller_proc func, int timeout_ms);
bool os_poller_select_insert(os_poller* p, os_poller_object* obj, uint64_t events, void* user);
bool os_poller_select_remove(os_poller* p, os_poller_object* obj);
bool os_poller_select_modify(os_poller* p, os_poller_object* obj, uint64_t events, void* user);
// Inserts or updates the entry of fd; the caller holds the lock and has made room for one more
// entry (reserved capacity). 1 when it was new, 0 when it replaced one, -1 (errno ENOMEM) when the
// list could not take it.
int os_poller_select_list_set(os_poller* p, int64_t fd, void* user, uint64_t flags) REQUIRES(p->lock);
// Rebuilds a broken wake-up pair; 0 or -1 (logged).
int os_poller_reset_pair(os_poller* p);
