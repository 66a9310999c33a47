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

const char* qvp_req_name(int code) {
  if (code < 0 || code > 0xFF) return nullptr;
  switch (static_cast<qvp_req>(code)) {
    case qvp_req::init:
      return "init";
    case qvp_req::exit:
      return "exit";
    case qvp_req::lsblk:
      return "lsblk";
    case qvp_req::info:
      return "info";
    case qvp_req::statfs:
      return "statfs";
    case qvp_req::stat:
      return "stat";
    case qvp_req::stat2:
      return "stat2";
    case qvp_req::ioctl2:
      return "ioctl2";
    case qvp_req::lsetxattr:
      return "lsetxattr";
    case qvp_req::open:
      return "open";
    case qvp_req::close:
      return "close";
    case qvp_req::read:
      return "read";
    case qvp_req::write:
      return "write";
    case qvp_req::fsync:
      return "fsync";
    case qvp_req::seek:
      return "seek";
    case qvp_req::ftruncate:
      return "ftruncate";
    case qvp_req::finfo:
      return "finfo";
    case qvp_req::ioctl:
      return "ioctl";
    case qvp_req::fstat:
      return "fstat";
    case qvp_req::futime:
      return "futime";
    case qvp_req::flock:
      return "flock";
    case qvp_req::wopen:
      return "wopen";
    case qvp_req::open2:
      return "open2";
    case qvp_req::fstat2:
      return "fstat2";
    case qvp_req::futime2:
      return "futime2";
    case qvp_req::lstat2:
      return "lstat2";
    case qvp_req::pread:
      return "pread";
    case qvp_req::pwrite:
      return "pwrite";
    case qvp_req::opendir:
      return "opendir";
    case qvp_req::readdir:
      return "readdir";
    case qvp_req::closedir:
      return "closedir";
    case qvp_req::readdir2:
      return "readdir2";
    case qvp_req::opendir2:
      return "opendir2";
    case qvp_req::pwritx:
      return "pwritx";
    case qvp_req::init2:
      return "init2";
    case qvp_req::init3:
      return "init3";
  }
  return nullptr;
}
