// The three kinds of command-thread queue node, shared by the posting side and the serving
// thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "libpal/env/pl_mutex.h"
#include "libpal/tframe/cmder.h"

// The queue's stop marker (never a node).
inline void* const CMDER_MARKER = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

// Exec-wait: lives in its caller's frame. Its state, result and cancel decision change only
// under mu, and the serving thread's last touch is the unlock after it published the result, so
// a caller that has seen CMDER_NODE_DONE under mu may return at once. (The state and the result
// sit in the header's records, so cmder_wait_node_finish carries the rule.)
struct cmder_wait_node {
  cmder_node h;
  cmder_wait_body body;
  qv::mutex mu;
  std::condition_variable done;
};

// Publishes the node's result, marks it done and wakes its caller.
inline void cmder_wait_node_finish(cmder_wait_node* n, int32_t result) REQUIRES(n->mu) {
  n->body.result = result;
  n->h.state.store(CMDER_NODE_DONE, std::memory_order_relaxed);
  n->done.notify_one();
}

// Posted function: one heap block, the name text at its end.
struct cmder_func_node {
  cmder_node h;
  const char* name;
  cmder_func func;
  void* arg;
  uint8_t auto_release;
};

// Message: one heap block, the payload copy at its end.
struct cmder_msg_node {
  cmder_node h;
  uint32_t id;
  void* payload;
  uint64_t arg;
};

// Answers an exec-wait node that will never run with -3 and wakes its caller (serving thread
// and the clean-up of a stopped thread).
inline void cmder_wait_node_cancel(cmder_wait_node* n) {
  const qv::lock lk(n->mu);
  cmder_wait_node_finish(n, -3);
}

// Releases the record and what is still queued: message nodes go to free_proc in queue order,
// exec-waits are answered with -3, functions are freed or left to their poster as finished.
void cmder_free_record(cmder* c);
