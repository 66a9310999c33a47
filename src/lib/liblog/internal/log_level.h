// Level tables of the logger: names, file prefixes, severity words and console colours.
#pragma once

// Console colour escape of a level; "" for a level written plain or without an entry.
const char* log_level_colour(int level);
