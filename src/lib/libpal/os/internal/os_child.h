// The children whose exit status belongs to the code that started them. A starter spawns under
// the registry's lock (so no wait-for-all can reap the child before it is known), waits through
// os_child_wait, and unregisters the child when it has collected it or gives it up. When
// os_waitpid_all reaps a registered child, it keeps the status for the starter instead.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Runs spawn(user) under the registry's lock; a pid > 0 it returns is registered (when the
// registry is full the child is started unregistered). Returns spawn's result.
int os_child_spawn(int (*spawn)(void* user), void* user);
// waitpid(pid, status, options) that also finds the status os_waitpid_all kept for a registered
// pid; the pid stays registered until os_child_forget.
pid_t os_child_wait(pid_t pid, int* status, int options);
// Drops pid from the registry (with any kept status).
void os_child_forget(pid_t pid);
// Descriptor fd moved to 3 or above (close-on-exec), so that placing the standard streams in a
// child never overwrites another of its pipes; the old one is closed. -1 on failure.
int os_child_fd_above_std(int fd);
