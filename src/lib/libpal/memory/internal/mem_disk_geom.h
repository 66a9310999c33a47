// Page-size choice of the memory disk, shared with its tests.
#pragma once

#include <cstdint>

// The page size for a disk of size bytes, or 0 when it would have to grow past 1 GiB.
int64_t mem_disk_page_size_for(uint64_t size);
