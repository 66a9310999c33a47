// The blocking first-in, first-out queue of pointers: the mailbox of every command thread, the
// task list of every thread-pool worker, the carrier of byte-stream chunks and the work list of
// the breadth-first directory listing. Any number of threads push; one consumer thread pops,
// waiting up to a time-out while the queue is empty. A bounded queue makes producers wait up to
// a time-out for room. The queue never looks at what an item points to: any value but NULL is an
// item (command threads push the value -1 as their stop marker).
#pragma once

#include <cstdint>

// Free callback of queue_del and queue_clear: (user of the parameters, item).
using queue_free_fn = void (*)(void* user, void* item);

// Filled by the caller and read once by queue_create.
struct queue_param {
  void* user;             // handed back as the first argument of free_cb
  int32_t max;            // largest number of queued items; 0 = unbounded
  uint8_t not_alloc_node; // non-zero: each item's first pointer-sized word is the queue's link
  queue_free_fn free_cb;  // NULL = none
};

// Opaque queue record; created by queue_create and released by queue_close by its creator.
struct queue;

// Time-outs are milliseconds: 0 = no waiting, -1 = no limit.
//
// Non-allocating queue (not_alloc_node): the item itself is the node; push sets its first
// pointer-sized word to NULL and the queue writes that word while the item is queued, so such an
// item reserves the word and leaves it alone until it is popped. Allocating queue: one small node
// per queued item, carved from 1 KiB slabs that come from the allocation hooks; when the item
// leaves, its node is kept for a later push (up to 64 per queue) or given back to its slab, and a
// slab whose nodes are all back returns to the heap. queue_close frees everything kept.
//
// Thread safety: any thread may push, del, clear and read the counts; one thread at a time pops.
// A NULL queue passed to any call, or a NULL item to a push, stops the process (assertion).

// New queue, or NULL when the record or its locks cannot be created.
queue* queue_create(const queue_param* param);
// 0 when queued; -2 when a full bounded queue stayed full until the time-out; -1 when no node
// could be allocated (the queue is unchanged).
[[nodiscard]] int queue_push_wait(queue* hq, void* node, int64_t timeout_ms);
// queue_push_wait with time-out 0.
[[nodiscard]] int queue_push_nowait(queue* hq, void* node);
// The oldest item, or NULL when none arrived within the time-out.
void* queue_pop_wait(queue* hq, int64_t timeout_ms);
// queue_pop_wait with time-out 0.
void* queue_pop_nowait(queue* hq);
// Number of queued items (read without the lock).
int queue_size(queue* hq);
// 1 when nothing is queued, else 0.
int queue_empty(queue* hq);
// 1 when the queue is bounded and holds at least max items, else 0 (always 0 when unbounded).
int queue_isfull(queue* hq);
// Allocating queues only (a non-allocating queue stops the process): removes the first queued
// occurrence of item, calling the free callback on it; 0, or -1 when it is not queued.
int queue_del(queue* hq, void* item);
// Removes every item; an allocating queue calls the free callback on each (first the items still
// on the producers' list, then those already moved to the consumer's list), a non-allocating queue
// leaves the items with their owner. Waiting threads are not woken. 0.
int queue_clear(queue* hq);
// queue_clear, then frees the queue. Owners stop their consumer thread first. 0.
int queue_close(queue* hq);
