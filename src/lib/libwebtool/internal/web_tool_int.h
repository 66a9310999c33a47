// The web tool's built-in page and icon.
#pragma once

#include <cstddef>
#include <cstdint>

// The page with its "$title", "$sh_psa" and "$token_value" placeholders.
const char* web_tool_page();
// The icon's bytes (a 16x16 ICO image) and their count; none (*len 0) without the memory to
// make them.
const uint8_t* web_tool_icon(size_t* len);
