// The frame header of the request protocol.
#include "libqvproto/qvp_proto.h"

#include <cstring>

#include "libpack/blob.h"

static_assert(QVP_LEN_MASK == BLOB_ATTR_LEN_MASK, "the frame length is the message root's length");

void qvp_head_encode(uint8_t out[QVP_FRAME_HEAD], uint8_t proto, uint8_t code, const void* root) {
  out[0] = QVP_MAGIC0;
  out[1] = QVP_MAGIC1;
  out[2] = proto;
  out[3] = code;
  memcpy(out + 4, root, 4);
}

bool qvp_head_decode(const uint8_t in[QVP_FRAME_HEAD], qvp_head* out) {
  if (in[0] != QVP_MAGIC0 || in[1] != QVP_MAGIC1) return false;
  out->proto = in[2];
  out->code = in[3];
  out->word = qvp_word(in + 4);
  out->len = out->word & QVP_LEN_MASK;
  out->padded = qvp_round(out->len);
  return true;
}
