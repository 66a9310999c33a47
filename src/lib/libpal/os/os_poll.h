// The readiness poller of the network event thread: sockets are registered with the events they
// wait for (readable, writable, one-shot) and a user pointer; one thread waits, pass after pass,
// and a callback runs for each ready object in descriptor order. Any thread wakes the waiter
// (os_poller_spak) or ends its waiting for good (os_poller_kill) by one byte on a socket pair the
// poller watches itself; a kill is also kept as a flag, so it holds when that pair is full. The poller is a record with a table of operations (the select kind is
// the only one), so the front-end calls check their arguments once and dispatch.
//
// The select kind keeps its interface but waits with poll(2): descriptors of 1024 and above work,
// and a descriptor that is no longer open is reported on its own entry (OS_POLLER_EV_ERR) instead
// of failing every wait.
#pragma once

#include <cstdint>

// Poller kinds and event bits.
inline constexpr uint16_t OS_POLLER_TYPE_SELECT = 5;
inline constexpr uint64_t OS_POLLER_EV_READ = 0x1;
inline constexpr uint64_t OS_POLLER_EV_WRITE = 0x2;
inline constexpr uint64_t OS_POLLER_EV_ONESHOT = 0x20;  // removed before its callback runs
inline constexpr uint64_t OS_POLLER_EV_ERR = 0x200;     // error pending (reported only)
inline constexpr uint64_t OS_POLLER_SELECT_SUPPORT = 0x23;
// At most this many objects per poller (the wake-up socket counts as one).
inline constexpr int OS_POLLER_MAX_OBJECTS = 1024;
// At most this many events are dispatched per pass; the rest wait for the next pass, which
// starts with them.
inline constexpr int OS_POLLER_MAX_EVENTS = 512;

// Object kinds: a socket handle (descriptor plus one) or a process (refused by this kind).
inline constexpr uint32_t OS_POLLER_OBJECT_SOCKET = 1;
inline constexpr uint32_t OS_POLLER_OBJECT_PROC = 3;

struct os_poller_object {
  uint32_t type;
  uint64_t handle;  // socket handle: descriptor plus one
};

struct os_poller;

// Called for each ready object with its event bits and the user pointer it was registered with.
// The result is not used.
using os_poller_proc = int (*)(os_poller* poller, os_poller_object* obj, uint64_t events,
                               void* user);

// Creates a select-kind poller holding priv; NULL on failure (logged).
os_poller* os_poller_init(void* priv);
// Sends the kill byte, closes the wake-up pair and frees the poller. The waiting thread must have
// left os_poller_wait before.
void os_poller_exit(os_poller* poller);
// Makes the current (or next) wait return -1 after dispatching what it gathered.
void os_poller_kill(os_poller* poller);
// Makes the current (or next) wait return 0 when nothing else is ready.
void os_poller_spak(os_poller* poller);
// Registers the object for the events (OS_POLLER_EV_READ/WRITE, optionally ONESHOT) with user;
// registering a descriptor again replaces its events and user. False when the poller holds
// OS_POLLER_MAX_OBJECTS objects, or for a process object or a missing argument (logged).
bool os_poller_insert(os_poller* poller, os_poller_object* obj, uint64_t events, void* user);
// Removes the object; true (false only for a missing argument, logged).
bool os_poller_remove(os_poller* poller, os_poller_object* obj);
// Changes the events and user of the object (registering it when absent); true.
bool os_poller_modify(os_poller* poller, os_poller_object* obj, uint64_t events, void* user);
// Waits up to timeout_ms (-1 without limit; 0 returns 0 at once) and dispatches. Returns the
// number of events dispatched (>0), 0 on time-out, wake-up or interrupted wait, -1 on error or
// kill. One thread waits at a time; insert/remove/modify from other threads take effect from
// the next pass (wake the waiter with os_poller_spak).
int os_poller_wait(os_poller* poller, os_poller_proc func, int timeout_ms);
// True when every bit of events is supported (readable, writable, one-shot).
bool os_poller_support(os_poller* poller, uint64_t events);
void* os_poller_priv(os_poller* poller);
int os_poller_type(os_poller* poller);
// Calls the kind's attach operation when it has one (the select kind has none); 0.
int os_poller_attach(os_poller* poller);
