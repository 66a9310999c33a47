// Command threads, the posting side: messages, posted functions, exec-waits and the waits for
// idleness. A node is counted as pending before it is pushed (and uncounted when the push
// fails), so the count never runs below zero and never reads idle while a node is queued.
#include <chrono>
#include <cstring>
#include <new>

#include "libpal/basic/queue.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/basic/pl_check.h"
#include "libpal/tframe/cmder.h"
#include "libpal/tframe/internal/cmder_node.h"

namespace {

constexpr int kWaitPolls = 30;
constexpr auto kWaitPoll = std::chrono::milliseconds(100);

// Pushes a counted node; the queue's result (0, -1 no memory, -2 full).
int push_counted(cmder* c, void* node, int timeout_ms) {
  c->pending.fetch_add(1);
  const int rc = queue_push_wait(c->q, node, timeout_ms);
  if (rc != 0) c->pending.fetch_sub(1);
  return rc;
}

}  // namespace

int cmder_post_msg3_imp(cmder* c, uint32_t id, const void* payload, size_t len, uint64_t arg,
                        int timeout_ms) {
  PL_CHK_ASSERT("pal", c != NULL, -3);
  if (cmder_init_check(c) != 0) return -3;
  if (payload == nullptr) len = 0;
  if (len > SIZE_MAX - sizeof(cmder_msg_node)) return -4;
  void* block = os_malloc0(sizeof(cmder_msg_node) + len);
  if (block == nullptr) return -4;
  auto* n = new (block) cmder_msg_node{};
  n->h.kind = CMDER_NODE_MSG;
  n->id = id;
  n->arg = arg;
  if (payload != nullptr) {
    n->payload = n + 1;
    std::memcpy(n->payload, payload, len);
  }
  const int rc = push_counted(c, n, timeout_ms);
  if (rc != 0) {
    os_free(n);
    return rc == -1 ? -4 : -2;
  }
  return 0;
}

int cmder_post_msg3(cmder* c, uint32_t id, const char* text, uint64_t arg, int timeout_ms) {
  return cmder_post_msg3_imp(c, id, text, text != nullptr ? std::strlen(text) + 1 : 0, arg,
                             timeout_ms);
}

int cmder_post_msg(cmder* c, const char* text) {
  return cmder_post_msg3(c, 0, text, 0, 0);
}

int cmder_post_msg2(cmder* c, const char* text, uint64_t arg) {
  return cmder_post_msg3(c, 0, text, arg, 0);
}

cmder_node* cmder_post_func_imp(cmder* c, const char* name, uint8_t auto_release, cmder_func func,
                                void* arg) {
  PL_CHK_ASSERT("pal", c != NULL, nullptr);
  if (cmder_init_check(c) != 0) return nullptr;
  if (name == nullptr) name = "";
  const size_t name_len = std::strlen(name);
  void* block = os_malloc0(sizeof(cmder_func_node) + name_len + 1);
  if (block == nullptr) return nullptr;
  auto* n = new (block) cmder_func_node{};
  auto* text = reinterpret_cast<char*>(n + 1);
  std::memcpy(text, name, name_len + 1);
  n->h.kind = CMDER_NODE_FUNC;
  n->name = text;
  n->func = func;
  n->arg = arg;
  n->auto_release = auto_release;
  if (push_counted(c, n, 0) != 0) {
    LOGE("pal", "rqueue_push failed\n");
    os_free(n);
    return nullptr;
  }
  return &n->h;
}

int cmder_post_func(cmder* c, const char* name, cmder_func func, void* arg) {
  return cmder_post_func_imp(c, name, 1, func, arg) != nullptr ? 0 : -1;
}

cmder_node* cmder_post_func_handle(cmder* c, const char* name, cmder_func func, void* arg) {
  return cmder_post_func_imp(c, name, 0, func, arg);
}

int cmder_wait_close_func(cmder_node* node, int count) {
  PL_CHK_ASSERT("pal", node != NULL, -1);
  int32_t state = CMDER_NODE_QUEUED;
  if (node->state.compare_exchange_strong(state, CMDER_NODE_DELETED)) return 0;
  if (state == CMDER_NODE_RUNNING) {
    for (int i = 0; i < count && node->state.load() == CMDER_NODE_RUNNING; ++i) os_sleep_ms(1);
    state = node->state.load();
    if (state == CMDER_NODE_RUNNING) LOGE("pal", "h=0x%p wait_close timeout\n", node);
  }
  if (state == CMDER_NODE_DONE) {
    os_free(node);
    return 0;
  }
  LOGE("pal", "close failed\n");
  return -1;
}

int cmder_exec_wait2(cmder* c, const char* cmd, void* data, int timeout_ms, uint64_t arg) {
  PL_CHK_ASSERT("pal", c != NULL, -3);
  if (cmder_init_check(c) != 0) return -3;
  cmder_wait_node n{};
  n.h.kind = CMDER_NODE_EXEC_WAIT;
  n.body.cmd = cmd;
  n.body.arg = arg;
  n.body.data = data;
  if (push_counted(c, &n, timeout_ms) != 0) return -2;

  const auto finished = [&n] {
    return n.h.state.load(std::memory_order_relaxed) == CMDER_NODE_DONE;
  };
  qv::lock lk(n.mu);
  (void)qv::wait_ms(n.done, lk, timeout_ms, finished);
  n.body.cancel.store(1);
  // The take-back runs under the node's mutex: the thread cannot decide on the node meanwhile.
  bool tried = false;
  for (int poll = 0;; ++poll) {
    const int32_t state = n.h.state.load(std::memory_order_relaxed);
    if (state == CMDER_NODE_DONE) {
      LOGV("pal", "wait exit status break\n");
      return n.body.result;
    }
    if (state == CMDER_NODE_QUEUED && !tried) {
      LOGV("pal", "wait init status\n");
      tried = true;
      if (queue_del(c->q, &n) == 0) {
        LOGV("pal", "wait init del ok\n");
        c->pending.fetch_sub(1);
        return -1;
      }
    } else if (state == CMDER_NODE_RUNNING) {
      LOGV("pal", "wait run status\n");
    }
    // The thread has the node: after the polls the caller waits for its end, since the node
    // lives in this frame.
    if (poll < kWaitPolls) {
      (void)n.done.wait_for(lk.std_lock(), kWaitPoll, finished);
    } else {
      n.done.wait(lk.std_lock(), finished);
    }
  }
}

int cmder_exec_wait(cmder* c, const char* cmd, void* data, int timeout_ms) {
  return cmder_exec_wait2(c, cmd, data, timeout_ms, 0);
}

int cmder_wait_idle(cmder* c, int timeout_ms, const std::atomic<int32_t>* abort) {
  PL_CHK_ASSERT("pal", c != NULL, -2);
  const uint64_t start = os_clock_ms();
  for (;;) {
    if (c->pending.load() == 0) return 0;
    if (os_clock_ms() - start >= static_cast<uint64_t>(static_cast<int64_t>(timeout_ms))) return -2;
    if (abort != nullptr && abort->load() != 0) return -4;
    os_sleep_ms(1);
  }
}
