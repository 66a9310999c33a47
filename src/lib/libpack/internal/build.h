// Building and checking steps shared by the attribute layer and the named-field layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpack/blob.h"

namespace qv::pack {

// Makes the buffer at least need bytes long through its grow procedure; false when it cannot.
bool grow_to(blob_buf* buf, uint64_t need);
// Writes the header of an attribute of the given type and payload length at offset off of the
// buffer (growing it as needed) and zeroes its padding; the head is not changed. NULL when the
// buffer cannot grow or the attribute's padded end would pass BLOB_ATTR_MAX_LEN.
blob_attr* place_attr(blob_buf* buf, size_t off, uint32_t type, uint64_t payload);
// place_attr at the head's padded end, then adds the new padded length to the head.
blob_attr* append_attr(blob_buf* buf, uint32_t type, uint64_t payload);

// Length rule of an attribute type: integers exactly their size, strings at least one byte.
bool attr_len_ok(uint32_t attr_type, uint32_t len);
// The length rule and, for strings, a zero last byte.
bool attr_payload_ok(uint32_t attr_type, const uint8_t* data, uint32_t len);

}  // namespace qv::pack
