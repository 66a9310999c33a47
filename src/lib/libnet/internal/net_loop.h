// The event loop record, shared by the event thread and the server calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libnet/net_server.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/os/os_poll.h"

struct lbuf;

struct sock_event_loop {
  os_poller* poller = nullptr;
  lbuf* events = nullptr;  // pool "events"
  os_thread* thread = nullptr;
  uint32_t stop = 0;        // set once by the stop (compare-and-swap)
  int32_t wait_timeout = 1000;
  // The sweep's time-outs and the idle callback: set from any thread, copied by the event
  // thread once per pass.
  qv::mutex opts_lock;
  sock_event_opts opts GUARDED_BY(opts_lock){};
  // Completed waits of the event thread: a record taken out of the poller is no longer
  // dispatched once this has moved past the value read after the removal.
  std::atomic<uint64_t> passes{0};
  std::atomic<bool> running{false};  // the event thread is in its loop
  std::atomic<uint32_t> listen_tid{0};
  bool accept_backoff = false;  // the event thread's own: an accept ran out of descriptors
  qv::mutex pending_lock;
  std::vector<sock_server*> pending_free GUARDED_BY(pending_lock);  // freed after the pass
};

// The process's event loop, or NULL.
sock_event_loop* net_loop();
// Closes the sockets of srv and frees it (its sockets already out of the poller).
void sock_server_release(sock_server* srv);
// Starts n accepting threads of srv over its bound sockets (its record as their user data);
// true, or false with none left running.
bool sock_accepters_start(sock_server* srv, int n);
// Ends the accepting threads of srv (none: nothing) and frees their records: true. false when a
// thread did not end in time: it is left flagged, with its record and the server's.
bool sock_accepters_stop(sock_server* srv);
