// Threads of the system: every thread the system starts itself runs through os_thread_init2 with a
// name, which is registered in the process-wide thread-name map for its whole life and carried by
// its log lines. The owner holds a small handle with which it waits for the thread with a time-out
// or lets it go; the handle is freed by whichever side (owner or thread) is done with it last.
//
// A thread is never cancelled: code of this system holds locks and heap blocks that a cancelled
// thread would leave behind. An owner that gives up on a thread (os_thread_kill, or a failed wait in
// os_thread_wait_kill_exit) raises the thread's stop flag and lets it go; a long-running thread
// function polls os_thread_should_stop() and returns when it is set.
#pragma once

#include <cstddef>
#include <cstdint>

// Optional caller record carried into the new thread; it selects nothing on this platform.
struct os_thread_opts {
  uint64_t word[2];
};

// Thread function: takes the argument, returns a value whose low 32 bits reach a joining owner.
using os_thread_func = long (*)(void* arg);

// Thread handle (heap, 8-byte aligned, zeroed). Each flag only ever changes from 0 to 1.
struct os_thread {
  unsigned long tid;  // platform thread id
  int32_t released;   // the owner has joined or detached the thread
  int32_t finished;   // the thread function has returned
  int32_t stop;       // the owner has given up on the thread and asks it to end
  int32_t refs;       // sides still holding the handle (owner, thread); the last one frees it
};

// Default stack size when neither the caller nor "QV_THREAD_STACK_SIZE" gives one.
inline constexpr size_t OS_THREAD_STACK_DEFAULT = 0x40000;

// Starts func(arg) on a new thread named name (registered as name_XXXX). stack_size 0 takes
// "QV_THREAD_STACK_SIZE" (a size with unit suffixes), else 256 KiB; a size the platform refuses
// leaves its default. opts may be NULL. A NULL name or func stops the process (assertion).
// Returns the handle, or NULL when the thread cannot be created ("pthread_create name:%s error: "
// logged, nothing left allocated). The caller releases the handle exactly once (os_thread_exit or
// os_thread_wait_kill_exit).
os_thread* os_thread_init2(const char* name, os_thread_func func, void* arg, size_t stack_size,
                           const os_thread_opts* opts);
// os_thread_init2 without options.
os_thread* os_thread_init(const char* name, os_thread_func func, void* arg, size_t stack_size);

// Waits until the thread has ended and joins it. timeout_ms -1 waits without limit, 0 looks once.
// 0: joined (or joined/detached before; *result gets the function's value, or 0 when joined
// before); -2: time-out; -1: the join failed (logged, the thread is detached). result may be NULL.
// One owner thread at a time per handle.
[[nodiscard]] int os_thread_wait(os_thread* th, int timeout_ms, int* result);
// Raises the thread's stop flag (the thread is not cancelled; it ends when its function returns).
// 0, or -1 for a NULL handle.
int os_thread_kill(os_thread* th);
// Releases the owner's hold: detaches the thread when it was neither joined nor detached. 0 when
// the handle was freed here (the thread had finished), -1 when the running thread frees it at its
// end. The handle is no longer the caller's afterwards.
int os_thread_exit(os_thread* th);
// os_thread_wait; on a negative result the stop flag is raised; the handle is always released
// with os_thread_exit. Returns the result of the wait.
int os_thread_wait_kill_exit(os_thread* th, int timeout_ms, int* result);
// Ends the calling thread with value (its name entry and handle are released as on return).
[[noreturn]] void os_thread_exit_self(long value);
// True when the owner of the calling thread has asked it to stop; false on threads not started
// by os_thread_init2.
bool os_thread_should_stop();
