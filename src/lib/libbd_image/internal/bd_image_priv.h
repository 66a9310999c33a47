// What the image drivers share: the opener's record kept for the device's lifetime, and the open
// of an image's files through it.
#pragma once

#include <cstdint>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"

// The opener's record, copied at open (the record handed to the open does not outlive it).
struct bd_image_opener {
  bd_caller caller;
  bool has_caller;
};

void bd_image_opener_set(bd_image_opener* o, const bd_open_arg* arg);
// Opens one of the image's files: the opener's confined open when it has one, else its path
// check (as a nested path) and the OS layer. user is a bd_image_opener. NULL with errp filled.
os_file* bd_image_file_open(void* user, const char* path, uint32_t flags, pl_errp* errp);
// The path of a file URL (cleaned) into out (8192 bytes); false with errp filled.
bool bd_image_url_path(const char* url, char* out, pl_errp* errp);
// True when the URL is a file URL whose path ends with ext, ASCII case ignored.
bool bd_image_has_ext(const char* url, const char* ext);
