// Command threads: one named thread serving one blocking queue. Other threads hand it work as
// synchronous commands whose caller waits for the result (exec-wait), posted function calls and
// posted messages with a private copy of their payload. The thread also runs a timer procedure
// at most once per interval (the queue wait doubles as the tick) and re-runs its start procedure
// when a procedure asks for it. The service's connection sweep and the worker threads of its
// listing and transfer jobs are command threads.
//
// Thread safety: any number of threads post, wait for idleness and run exec-waits at the same
// time; one thread serves. cmder_exit is the owner's last call: no other call on the record may
// run during or after it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/os/os_thread.h"

struct queue;

// Status word values.
inline constexpr int32_t CMDER_INIT_STATUS = 0;   // starting or re-initialising
inline constexpr int32_t CMDER_READY_STATUS = 1;  // serving the queue
inline constexpr int32_t CMDER_EXIT_STATUS = 2;   // the loop has ended

// Kinds of queue node.
inline constexpr int32_t CMDER_NODE_EXEC_WAIT = 1;
inline constexpr int32_t CMDER_NODE_FUNC = 2;
inline constexpr int32_t CMDER_NODE_MSG = 3;

// Node states (message nodes stay queued, 0).
inline constexpr int32_t CMDER_NODE_QUEUED = 0;
inline constexpr int32_t CMDER_NODE_RUNNING = 2;
inline constexpr int32_t CMDER_NODE_DONE = 3;
inline constexpr int32_t CMDER_NODE_DELETED = 4;  // deleted by its poster before it ran

// Every queue item begins with its kind and state.
struct cmder_node {
  int32_t kind;
  std::atomic<int32_t> state;
};

// The part of an exec-wait node a command procedure may look at while it runs: cancel becomes 1
// once the caller has stopped waiting within its time-out (a long command may end early).
struct cmder_wait_body {
  std::atomic<int32_t> cancel;
  const char* cmd;
  uint64_t arg;
  void* data;
  int32_t result;
};

// The area handed by address to every procedure; the thread clears it before each call, except
// for a stop request already made and a re-initialisation not yet served, and sets user.
struct cmder_arg {
  std::atomic<int32_t> stop;  // 1 ends the thread after the current call (cmder_exit sets it too)
  cmder_wait_body* node;      // the exec-wait being run; NULL for every other call
  int32_t need_reinit;        // 1 asks for init_proc to run again after the current call
  void* user;                 // the parameters' user
  uint64_t arg;               // the node's argument (message or exec-wait); 0 for the timer
};

using cmder_proc = void (*)(cmder_arg* arg);
// Runs an exec-wait node: (command text, data, arg area); its value is the caller's result.
using cmder_cmd_proc = int32_t (*)(const char* cmd, void* data, cmder_arg* arg);
// Runs a message node: (message id, payload copy or NULL, arg area).
using cmder_msg_proc = void (*)(uint32_t id, void* payload, cmder_arg* arg);
// Runs after every message, and for each message still queued when the thread is stopped:
// (user, the message's argument). The payload copy is valid until it returns.
using cmder_free_proc = void (*)(void* user, uint64_t arg);
// A posted function.
using cmder_func = void (*)(void* arg);

// Given to cmder_init and copied whole into the record (name is used only while starting).
struct cmder_param {
  void* user;                         // handed to every procedure
  int32_t queue_limit;                // most queued nodes; 0 = unbounded
  int32_t timer_interval_ms;          // timer interval and queue wait; 0 becomes 1000
  const char* name;                   // thread name
  cmder_proc init_proc;               // at start and on re-initialisation
  cmder_proc exit_proc;               // when the loop ends
  cmder_proc timer_proc;              // at most once per interval
  cmder_cmd_proc cmd_proc;            // exec-wait nodes
  cmder_msg_proc msg_proc;            // message nodes
  cmder_free_proc free_proc;          // after every message
  const os_thread_opts* thread_opts;  // handed to os_thread_init2
};

// The command-thread record. Made by cmder_init, released by cmder_exit (or, when the thread
// outlives cmder_exit's wait, by the thread at its end).
struct cmder {
  std::atomic<int32_t> status;
  std::atomic<int32_t> pending;  // nodes posted and not yet finished
  uint64_t timer_last_ms;        // monotonic ms of the last timer run, 0 at creation
  queue* q;
  os_thread* th;
  cmder_param param;
  cmder_arg arg;              // belongs to the serving thread (cmder_exit only sets stop)
  std::atomic<int32_t> refs;  // owner and thread; the last one frees the record
};

// Starts the thread "name" serving a new queue. The record, or NULL ("queue_create failed\n" at
// error level when the queue cannot be made); a failed call leaves nothing allocated.
cmder* cmder_init(const cmder_param* param);
// Asks the thread to stop (stop flag and the queue's marker), waits for it up to 2000 ms, then
// hands each message still queued to free_proc in queue order, answers queued exec-waits with -3,
// and frees the record. A thread that does not end in time is left running, flagged to stop
// (os_thread_should_stop), and frees the record itself when its loop ends. 0; NULL is ignored.
int cmder_exit(cmder* c);

// Posts message id with a copy of len bytes of payload (NULL: none) and arg, waiting up to
// timeout_ms for room in a bounded queue. 0; -3 thread not ready; -4 no memory; -2 the queue
// stayed full.
[[nodiscard]] int cmder_post_msg3_imp(cmder* c, uint32_t id, const void* payload, size_t len,
                                      uint64_t arg, int timeout_ms);
// As cmder_post_msg3_imp with the text and its NUL as payload (NULL: no payload).
[[nodiscard]] int cmder_post_msg3(cmder* c, uint32_t id, const char* text, uint64_t arg,
                                  int timeout_ms);
// cmder_post_msg3 with id 0, argument 0, time-out 0.
[[nodiscard]] int cmder_post_msg(cmder* c, const char* text);
// cmder_post_msg3 with id 0, time-out 0.
[[nodiscard]] int cmder_post_msg2(cmder* c, const char* text, uint64_t arg);

// Runs cmd_proc(cmd, data, arg area) on the thread and returns its value. The wait for the result
// lasts timeout_ms (negative: no limit) and then up to 30 polls of 100 ms; a command that has
// started by then is waited for to its end, however long it runs. -4 without cmd_proc; -3 thread
// not ready, or the node was cancelled before it ran; -2 the queue refused the node; -1 the node
// was taken back from the queue after the time-out (the command never runs).
[[nodiscard]] int cmder_exec_wait2(cmder* c, const char* cmd, void* data, int timeout_ms,
                                   uint64_t arg);
// cmder_exec_wait2 with argument 0.
[[nodiscard]] int cmder_exec_wait(cmder* c, const char* cmd, void* data, int timeout_ms);

// Posts func(arg) under name. auto_release 1: the thread frees the node after the call; 0: the
// poster frees it through cmder_wait_close_func. The node, or NULL (not ready, no memory, or
// "rqueue_push failed\n" at error level). With auto_release 1 the node is the thread's at once:
// only its NULL-ness means anything.
cmder_node* cmder_post_func_imp(cmder* c, const char* name, uint8_t auto_release, cmder_func func,
                                void* arg);
// Auto-released posted function: 0, or -1.
[[nodiscard]] int cmder_post_func(cmder* c, const char* name, cmder_func func, void* arg);
// Posted function kept for cmder_wait_close_func: the node, or NULL.
cmder_node* cmder_post_func_handle(cmder* c, const char* name, cmder_func func, void* arg);
// Ends the poster's hold on a node of cmder_post_func_handle. A node still queued is deleted (it
// never runs; the thread frees it); a running one is polled every 1 ms up to count times. 0 when
// it was deleted or has finished (then it is freed here); -1 "close failed\n" while it still runs
// (call again later).
int cmder_wait_close_func(cmder_node* node, int count);

// 0 once no posted node is pending; -2 when timeout_ms passed first (negative: no limit); -4 as
// soon as *abort (when given) is non-zero. Polls every 1 ms.
[[nodiscard]] int cmder_wait_idle(cmder* c, int timeout_ms, const std::atomic<int32_t>* abort);
// 0 when the thread is serving its queue; reads the status up to 100 times 10 ms apart, then
// -1 after "status=%u status!=CMDER_READY_STATUS error!\n" at error level.
[[nodiscard]] int cmder_init_check(cmder* c);
// 0 once *status is CMDER_READY_STATUS, polled every 1 ms; -1 after count polls.
[[nodiscard]] int cmder_wait_ready(const std::atomic<int32_t>* status, int count);
