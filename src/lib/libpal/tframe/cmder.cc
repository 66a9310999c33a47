// Command threads: the record, the serving loop with its timer tick and re-initialisation, and
// the stop. The record is shared by its owner and its thread; whichever lets go of it last
// frees it, so a thread that outlives the owner's wait in cmder_exit never touches freed memory.
#include "libpal/tframe/cmder.h"

#include <new>

#include "libpal/basic/queue.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/basic/pl_check.h"
#include "libpal/tframe/internal/cmder_node.h"

namespace {

constexpr int kExitWaitMs = 2000;

// Clears the arg area before a procedure call. A stop request and an unserved re-initialisation
// stay: cmder_exit may have set the first from another thread, and the second is only consumed
// where it is served.
void arg_clear(cmder* c, uint64_t arg) {
  c->arg.node = nullptr;
  c->arg.user = c->param.user;
  c->arg.arg = arg;
}

bool stop_asked(const cmder* c) {
  return c->arg.stop.load() != 0;
}

void timer_check(cmder* c) {
  if (c->param.timer_proc == nullptr) return;
  const uint64_t now = os_clock_ms();
  if (now - c->timer_last_ms < static_cast<uint64_t>(c->param.timer_interval_ms)) return;
  c->timer_last_ms = now;
  arg_clear(c, 0);
  c->param.timer_proc(&c->arg);
}

void exec_msg(cmder* c, cmder_msg_node* n) {
  if (c->param.msg_proc != nullptr) {
    arg_clear(c, n->arg);
    c->param.msg_proc(n->id, n->payload, &c->arg);
  } else {
    LOGE("pal", "get cmd=[%s] msg_proc=NULL\n",
         n->payload != nullptr ? static_cast<const char*>(n->payload) : "");
  }
  if (c->param.free_proc != nullptr) c->param.free_proc(c->param.user, n->arg);
  os_free(n);
}

void exec_func(cmder_func_node* n) {
  int32_t expect = CMDER_NODE_QUEUED;
  if (!n->h.state.compare_exchange_strong(expect, CMDER_NODE_RUNNING)) {
    LOGV("pal", "del [%s] func\n", n->name);
    os_free(n);
    return;
  }
  // Read before the call: once the state says done, a kept node belongs to its poster again.
  const bool auto_release = n->auto_release != 0;
  if (n->func != nullptr) n->func(n->arg);
  if (auto_release) {
    os_free(n);
  } else {
    n->h.state.store(CMDER_NODE_DONE);
  }
}

void exec_wait(cmder* c, cmder_wait_node* n) {
  {
    const qv::lock lk(n->mu);
    if (n->body.cancel.load() != 0) {
      cmder_wait_node_finish(n, -3);
      return;
    }
    n->h.state.store(CMDER_NODE_RUNNING, std::memory_order_relaxed);
  }
  int32_t result;
  if (c->param.cmd_proc != nullptr) {
    arg_clear(c, n->body.arg);
    c->arg.node = &n->body;
    result = c->param.cmd_proc(n->body.cmd, n->body.data, &c->arg);
    c->arg.node = nullptr;
  } else {
    LOGE("pal", "get cmd=[%s] cmd_proc=NULL\n", n->body.cmd != nullptr ? n->body.cmd : "");
    result = -4;
  }
  const qv::lock lk(n->mu);
  cmder_wait_node_finish(n, result);
}

// Serves one popped item; false for the stop marker.
bool exec_node(cmder* c, void* item) {
  if (item == CMDER_MARKER) return false;
  auto* h = static_cast<cmder_node*>(item);
  switch (h->kind) {
    case CMDER_NODE_MSG:
      exec_msg(c, reinterpret_cast<cmder_msg_node*>(h));
      break;
    case CMDER_NODE_FUNC:
      exec_func(reinterpret_cast<cmder_func_node*>(h));
      break;
    case CMDER_NODE_EXEC_WAIT:
      exec_wait(c, reinterpret_cast<cmder_wait_node*>(h));
      break;
    default:
      LOGE("pal", "node->type=%d error\n", h->kind);
      break;
  }
  c->pending.fetch_sub(1);
  return true;
}

// Drops one hold on the record; the last one frees it.
void record_release(cmder* c) {
  if (c->refs.fetch_sub(1) == 1) cmder_free_record(c);
}

void serve(cmder* c) {
  c->status.store(CMDER_INIT_STATUS);
  if (c->param.init_proc != nullptr) {
    c->param.init_proc(&c->arg);
    if (stop_asked(c)) return;
  }
  timer_check(c);
  c->status.store(CMDER_READY_STATUS);
  while (!stop_asked(c)) {
    void* item = queue_pop_wait(c->q, c->param.timer_interval_ms);
    if (item != nullptr && !exec_node(c, item)) {
      if (stop_asked(c)) break;
      continue;
    }
    timer_check(c);
    if (c->arg.need_reinit != 0) {
      if (c->param.init_proc == nullptr) {
        LOGE("pal", "need_reinit but ctx->init_proc=NULL\n");
        break;
      }
      c->arg.need_reinit = 0;
      arg_clear(c, 0);
      c->status.store(CMDER_INIT_STATUS);
      LOGV("pal", "call init_proc\n");
      c->param.init_proc(&c->arg);
      c->status.store(CMDER_READY_STATUS);
    }
  }
  if (c->param.exit_proc != nullptr) {
    arg_clear(c, 0);
    c->param.exit_proc(&c->arg);
  }
}

long cmd_srv_thread(void* p) {
  auto* c = static_cast<cmder*>(p);
  serve(c);
  c->status.store(CMDER_EXIT_STATUS);
  record_release(c);
  return 0;
}

}  // namespace

void cmder_free_record(cmder* c) {
  while (void* item = queue_pop_nowait(c->q)) {
    if (item == CMDER_MARKER) continue;
    auto* h = static_cast<cmder_node*>(item);
    if (h->kind == CMDER_NODE_MSG) {
      auto* m = reinterpret_cast<cmder_msg_node*>(h);
      if (c->param.free_proc != nullptr) c->param.free_proc(c->param.user, m->arg);
      os_free(m);
    } else if (h->kind == CMDER_NODE_FUNC) {
      auto* f = reinterpret_cast<cmder_func_node*>(h);
      int32_t expect = CMDER_NODE_QUEUED;
      // A kept node that never ran is handed back to its poster as finished; one the poster
      // has deleted, or an auto-released one, is freed here.
      if (f->auto_release != 0 || !f->h.state.compare_exchange_strong(expect, CMDER_NODE_DONE)) {
        os_free(f);
      }
    } else if (h->kind == CMDER_NODE_EXEC_WAIT) {
      cmder_wait_node_cancel(reinterpret_cast<cmder_wait_node*>(h));
    }
  }
  (void)queue_close(c->q);
  delete c;
}

cmder* cmder_init(const cmder_param* param) {
  PL_CHK_ASSERT("pal", param != NULL, nullptr);
  auto* c = new (std::nothrow) cmder{};
  if (c == nullptr) return nullptr;
  c->param = *param;
  c->arg.user = param->user;
  const queue_param qp{nullptr, param->queue_limit, 0, nullptr};
  c->q = queue_create(&qp);
  if (c->q == nullptr) {
    LOGE("pal", "queue_create failed\n");
    delete c;
    return nullptr;
  }
  if (c->param.timer_interval_ms <= 0) c->param.timer_interval_ms = 1000;
  LOGV("pal", "timer_interval_ms=%u\n", static_cast<unsigned>(c->param.timer_interval_ms));
  c->refs.store(2);
  const char* name = param->name != nullptr ? param->name : "cmder";
  c->th = os_thread_init2(name, cmd_srv_thread, c, 0, param->thread_opts);
  if (c->th == nullptr) {
    (void)queue_close(c->q);
    delete c;
    return nullptr;
  }
  return c;
}

int cmder_exit(cmder* c) {
  if (c == nullptr) return 0;
  c->arg.stop.store(1);
  // Without room for the marker the loop still sees the flag after its next node or tick.
  (void)queue_push_nowait(c->q, CMDER_MARKER);
  const int ret = os_thread_wait_kill_exit(c->th, kExitWaitMs, nullptr);
  if (ret < 0) LOGE("pal", "os_thread_wait_kill_exit ret=%d\n", ret);
  record_release(c);
  return 0;
}

int cmder_init_check(cmder* c) {
  PL_CHK_ASSERT("pal", c != NULL, -1);
  int32_t status = c->status.load();
  for (int i = 0; i < 100 && status != CMDER_READY_STATUS; ++i) {
    os_sleep_ms(10);
    status = c->status.load();
  }
  if (status == CMDER_READY_STATUS) return 0;
  LOGE("pal", "status=%u status!=CMDER_READY_STATUS error!\n", static_cast<unsigned>(status));
  return -1;
}

int cmder_wait_ready(const std::atomic<int32_t>* status, int count) {
  PL_CHK_ASSERT("pal", status != NULL, -1);
  for (int i = 0;; ++i) {
    if (status->load() == CMDER_READY_STATUS) return 0;
    if (i >= count) return -1;
    os_sleep_ms(1);
  }
}
