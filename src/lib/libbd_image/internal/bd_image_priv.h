// What the image drivers share: the opener's record kept for the device's lifetime, and the open
// of an image's files through it.
#pragma once

#include <cstdint>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libbd_image/bd_image.h"

void bd_image_opener_set(bd_image_opener* o, const bd_open_arg* arg);
// The path of a file URL (cleaned) into out (8192 bytes); false with errp filled.
bool bd_image_url_path(const char* url, char* out, pl_errp* errp);
// True when the URL is a file URL whose path ends with ext, ASCII case ignored.
bool bd_image_has_ext(const char* url, const char* ext);
