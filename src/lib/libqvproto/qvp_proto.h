// The request protocol as both ends speak it: the frame header, its length rules, the request
// codes, the sub-command numbers of "ioctl" and "ioctl2", and the message field names. The
// server (libqvsd) and the client calls (libqvsd/sd_cli*) use only these; the frame layout is
// described byte by byte in doc/formats/qvp_frame.md.
//
// A frame is an 8-byte header followed by the rest of a packed message (libpack/blob.h):
//   0  'Q'            magic
//   1  'V'            magic
//   2  protocol byte  the client sends QVP_CLIENT_PROTO; the server answers QVP_REPLY_PROTO
//   3  code           the request code (qvp_req); QVP_REPLY_CODE on replies
//   4  root word      the message's first word as it is in the message: big-endian, the low 24
//                     bits (QVP_LEN_MASK) the message length L, root header included
// then the message's remaining L - 4 bytes, padded with the message's own padding to a multiple
// of 4 (qvp_round). A message shorter than its own 4-byte root header has no payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr uint32_t QVP_FRAME_HEAD = 8;
inline constexpr uint8_t QVP_MAGIC0 = 'Q';
inline constexpr uint8_t QVP_MAGIC1 = 'V';
inline constexpr uint8_t QVP_CLIENT_PROTO = 1;
inline constexpr uint8_t QVP_REPLY_PROTO = 2;
inline constexpr uint8_t QVP_REPLY_CODE = 0xFF;
// The message length bits of the root word.
inline constexpr uint32_t QVP_LEN_MASK = 0xffffff;
// The largest padded message a logged-in connection may send, and the cap before login.
inline constexpr uint32_t QVP_MAX_FRAME = 0x8000000;
inline constexpr uint32_t QVP_PRELOGIN_MAX_FRAME = 64 * 1024;

// A message length rounded up to whole 4-byte words (the bytes a frame carries after its magic,
// protocol and code).
constexpr uint32_t qvp_round(uint32_t len) {
  return (len + 3) & ~3u;
}

// A received header.
struct qvp_head {
  uint8_t proto;
  uint8_t code;
  uint32_t word;    // the root word (host order)
  uint32_t len;     // L: word & QVP_LEN_MASK
  uint32_t padded;  // qvp_round(len)
};

// The header of a frame whose message root is at root (its first 4 bytes are copied as they are).
void qvp_head_encode(uint8_t out[QVP_FRAME_HEAD], uint8_t proto, uint8_t code, const void* root);
// Reads a header; false when the magic is wrong (out is then left alone).
[[nodiscard]] bool qvp_head_decode(const uint8_t in[QVP_FRAME_HEAD], qvp_head* out);
// The big-endian word at p (a message's root word as stored).
constexpr uint32_t qvp_word(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Request codes (header byte 3).
enum class qvp_req : uint8_t {
  init = 1,  // login with the stored password
  exit = 2,
  lsblk = 3,
  info = 4,
  statfs = 5,
  stat = 6,
  stat2 = 7,
  ioctl2 = 8,
  lsetxattr = 9,
  open = 10,
  close = 11,
  read = 12,
  write = 13,
  fsync = 14,
  seek = 15,
  ftruncate = 16,
  finfo = 19,
  ioctl = 20,
  fstat = 21,
  futime = 22,
  flock = 23,
  wopen = 24,
  open2 = 25,
  fstat2 = 26,
  futime2 = 27,
  lstat2 = 28,
  pread = 29,
  pwrite = 30,
  opendir = 41,
  readdir = 42,
  closedir = 43,
  readdir2 = 44,
  opendir2 = 45,
  pwritx = 50,
  init2 = 90,  // challenge login: the challenge
  init3 = 91,  // challenge login: the answer
};

// The name of a request code as log lines show it ("pread", "init2", ...), or NULL for a code
// that names no request.
const char* qvp_req_name(int code);

// Sub-commands of the "ioctl" request (its "cmd" field).
enum class qvp_ioctl : int32_t {
  pack = 10001,  // the connection's compressor by name
  probe = 10002,
  cwd = 10010,
  chdir = 10011,
  touch = 10012,
  mkdir = 10013,
  rmdir = 10014,
  remove = 10015,
  rename = 10016,
  set_attrib = 10018,
  access = 10019,
  mkdir2 = 10020,
  mknod = 10021,
  mkfifo = 10022,
  link = 10023,
  symlink = 10024,
  chmod = 10025,
  lchmod = 10026,
  chown = 10027,
  lchown = 10028,
  utime = 10029,
  lutime = 10030,
  truncate = 10035,
  rmdir2 = 10036,
  remove2 = 10037,
  set_file_stat = 10038,
  set_fstat = 10039,
  create_file_stat = 10040,
  create_file_stat_zz = 10041,
  mkdirs = 10042,
  set_fstat_close = 10043,
  set_read_timeout = 10100,
  set_name = 10101,
  fchmod = 10102,
  fchown = 10103,
  fclose_del = 10104,
  set_write_timeout = 10105,
  update = 10200,
  shell = 10201,
  link_ctx = 10202,
};

// Sub-commands of the "ioctl2" request (its "cmd" field).
enum class qvp_ioctl2 : int32_t {
  conf_get = 10,
  conf_set = 11,
  var_get = 12,
  keep_ctx = 101,
  ctx_id = 102,
  last_idx = 103,
  attach_ctx = 104,
  attach_ctx_reply = 105,
  ctx_run_status = 106,
  ctx_req_stop = 107,
  statvfs = 10001,
  readlink = 10002,
  llsxattr = 10003,
  lgetxattr = 10004,
  lrmxattr = 10005,
  file_ldirent = 10006,
  cdir = 10007,
  realpath = 10008,
  umask = 10009,
  crc32 = 10010,
  seekdir = 10050,
  telldir = 10051,
  disk_health = 10100,
  shell_cmd = 10101,
  hash_init = 10103,
  hash_cal = 10104,
  hash_result = 10105,
  bcount_open = 10106,
  bcount_cal = 10107,
  pwritex_exec = 10108,
  pwritex_init = 10109,
  hash_flags = 10110,
  vss_mount = 10111,
  vss_umount = 10112,
  hash_blocks = 10113,
  chain_read = 10114,
  chain_write = 10115,
  rdir_open = 10120,
  rdir_close = 10121,
  rdir_enum_dir = 10122,
  rdir_read = 10123,
  mfile_open = 10130,
  mfile_close = 10131,
  mfile_get_ret = 10132,
  mfile_list1 = 10133,
  mfile_list2 = 10134,
  mfile_list3 = 10135,
  mfile_list4 = 10136,
  mfile_list5 = 10138,
  mfile_list8 = 10140,
  mfile_list9 = 10141,
  rsync_init = 10150,
  rsync_exit = 10151,
  sig_open = 10152,
  sig_close = 10153,
  sig_read = 10154,
  delta_open = 10155,
  delta_close = 10156,
  delta_write = 10157,
  delta_read = 10158,
  patch_open = 10159,
  patch_close = 10160,
  patch_write = 10161,
};

// The number of a code, for the wire and for log lines.
template <class E>
requires std::is_enum_v<E>
constexpr auto qvp_num(E e) {
  return static_cast<std::underlying_type_t<E>>(e);
}

// Message field names.
namespace qvp_f {
inline constexpr const char* ERRNO = "errno";
inline constexpr const char* ERRNO_STR = "errno_str";
inline constexpr const char* FD = "fd";
inline constexpr const char* CMD = "cmd";
inline constexpr const char* LEN = "len";
inline constexpr const char* OLEN = "olen";
inline constexpr const char* DATA = "data";
inline constexpr const char* OFFSET = "offset";
inline constexpr const char* PATH = "path";
inline constexpr const char* FLAGS = "flags";
inline constexpr const char* FLAG = "flag";
inline constexpr const char* MODE = "mode";
inline constexpr const char* TYPE = "type";
inline constexpr const char* USER = "user";
inline constexpr const char* PASSWD = "passwd";
inline constexpr const char* LKEY = "lkey";
inline constexpr const char* VER = "ver";
inline constexpr const char* OS_TYPE = "os_type";
inline constexpr const char* CERT = "cert";
inline constexpr const char* INFO = "info";
inline constexpr const char* PARAM = "param";
inline constexpr const char* LSBLK = "lsblk";
inline constexpr const char* NAME = "name";
// "finfo": int32 1 in the request (IDENT_ASK) asks for the storage the handle stands on; the
// reply then carries it as the server's order names it (kind int32, a and b int64), and its mark
// of that very file or disk (int64, 0 for none); left out where the server cannot name it, by
// servers before them (the mark by servers before it alone), and to a request that does not ask.
inline constexpr const char* IDENT_ASK = "ident";
inline constexpr const char* IDENT_KIND = "ident_kind";
inline constexpr const char* IDENT_A = "ident_a";
inline constexpr const char* IDENT_B = "ident_b";
inline constexpr const char* IDENT_MARK = "ident_mark";
// ioctl2 10132 (a file-list job's results): int32 1 in the request asks to learn of a command's
// end; the reply then carries it, int32 1 when the read took a command's end item (with the
// results before it, or on its own at once), else 0. A request without it is answered as
// described, without the field, and never meets the end item.
inline constexpr const char* LIST_END = "list_end";
}  // namespace qvp_f

// The "info" request's "param" text and the keys of its reply's text ("key=[value]" lines) that
// both ends read. A request whose "param" is anything but ASK_IDS ("" as a rule) is answered the
// server facts alone, eleven lines; one whose "param" is ASK_IDS gets the lines of SRV_ID and
// BOOT_ID after them (doc/formats/qvp_frame.md).
namespace qvp_info {
inline constexpr const char* ASK_IDS = "ids";
// The serving instance's id, 32 lower-case hex digits; servers before it leave it out.
inline constexpr const char* SRV_ID = "srv_id";
// The serving kernel's boot id, 32 lower-case hex digits: one for every instance of one running
// kernel, whatever its namespaces; left out where it cannot be read.
inline constexpr const char* BOOT_ID = "boot_id";
}  // namespace qvp_info
