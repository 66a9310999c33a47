// What the jobs of this module charge for a command posted to their thread.
#pragma once

#include <cstddef>
#include <cstdint>

// What a message posted to a job's thread holds until the thread has run it: the copy of its
// payload of len bytes and the queue's node around it.
inline uint64_t rdir_post_cost(size_t len) { return len + 128; }
