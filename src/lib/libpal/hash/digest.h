// Sizes shared by the digest families: the largest saved-state texts a caller must provide room
// for. A saved-state text lists a context's fields as "%x," items (the last comma removed); the
// XXH3 state is one item of 1152 hex digits.
#pragma once

#include <cstddef>

// Room for any item-list saved state (at most 138 items of at most 17 characters) with its NUL.
inline constexpr size_t PL_DIGEST_CTX_STR_MAX = 138 * 17 + 1;
// Room for the XXH3-128 saved state with its NUL.
inline constexpr size_t PL_XXH3_CTX_STR_MAX = 1153;
