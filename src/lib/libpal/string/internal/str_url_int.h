// Helpers shared by the URL sources (not part of the public interface).
#pragma once

#include <cstddef>
#include <string>

// Copies src into dst (size bytes) when it fits; otherwise logs the sizes only (a URL may carry a
// password), empties dst and returns false.
bool url_copy_in(char* dst, size_t size, const char* src);
namespace qv {
// The query with the values of credential items replaced by "_". Throws std::bad_alloc: for
// callers inside the border.
std::string url_mask_query(const char* query);
}  // namespace qv
