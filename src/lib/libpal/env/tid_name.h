// The process-wide map from kernel thread id to thread label. A thread that names itself reads
// as name_XXXX_tid in log lines (XXXX: 16-bit CRC of its naming time); others as the bare id.
#pragma once

#include <cstddef>

// Creates the map once; 0, or -1 when it cannot be made (every later set then fails).
int os_thread_name_init();
// Closes the map: later calls see no names and set nothing. The map's lock stays in place, as
// detached threads may still name themselves or log while the process ends.
void os_thread_name_exit();
// Records the calling thread's label "name_XXXX"; threads other than the initial one also get
// it as their OS thread name (when it fits 15 bytes). 0, or -1 when the map is unusable.
int os_thread_name_set(const char* name);
// Writes the calling thread's label and id ("%s_%lu"), or the bare id, into buf; returns buf.
char* os_thread_name_get(char* buf, size_t size);
// Removes the calling thread's entry; 0.
int os_thread_name_del();
