// The requests that move file data and work on open handles: "open", "read", "pread", "write",
// "pwrite", "close", "seek", "fsync", "ftruncate" and "fstat", and the per-connection transfer
// rate limiter. Each is an operation of the request table (sd_dispatch.h) with the field policy
// below; the dispatcher parses, checks the write right and looks the handle up, logs the line
// and sends the reply.
//
// Every size, offset and count a client sends is checked before use: a read asks for at most
// SD_MAX_REPLY_PAYLOAD bytes (more is answered as a short read), a write carries at most that
// many (a negative or larger length is refused with -2), offsets are never negative and
// offset + length never passes the largest 64-bit offset. Writes, truncations and syncs need the
// write right on every request, whatever the handle was opened for.
//
// Log lines go under the tag "sdsrv".
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpack/blobmsg.h"
#include "libqvproto/qvp_proto.h"

struct os_file_attr;
struct os_stat_info;
struct sd_call;
struct srv_ctx;
struct vf_handle;

// Field policies, in the order the operations read c.tb.
inline constexpr blobmsg_policy kSdOpenFields[] = {{qvp_f::PATH, BLOBMSG_TYPE_STRING},
                                                   {qvp_f::MODE, BLOBMSG_TYPE_INT64}};
inline constexpr blobmsg_policy kSdReadFields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                                   {qvp_f::LEN, BLOBMSG_TYPE_INT32}};
inline constexpr blobmsg_policy kSdPreadFields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                                    {qvp_f::LEN, BLOBMSG_TYPE_INT32},
                                                    {qvp_f::OFFSET, BLOBMSG_TYPE_INT64}};
inline constexpr blobmsg_policy kSdWriteFields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                                    {qvp_f::FLAGS, BLOBMSG_TYPE_INT32},
                                                    {qvp_f::LEN, BLOBMSG_TYPE_INT32},
                                                    {qvp_f::DATA, BLOBMSG_TYPE_BINARY}};
inline constexpr blobmsg_policy kSdPwriteFields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                                     {qvp_f::FLAGS, BLOBMSG_TYPE_INT32},
                                                     {qvp_f::LEN, BLOBMSG_TYPE_INT32},
                                                     {qvp_f::OFFSET, BLOBMSG_TYPE_INT64},
                                                     {qvp_f::DATA, BLOBMSG_TYPE_BINARY}};
inline constexpr blobmsg_policy kSdFdFields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64}};
inline constexpr blobmsg_policy kSdSeekFields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                                   {qvp_f::OFFSET, BLOBMSG_TYPE_INT64},
                                                   {qvp_f::MODE, BLOBMSG_TYPE_INT64}};
inline constexpr blobmsg_policy kSdTruncateFields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                                       {qvp_f::LEN, BLOBMSG_TYPE_INT64}};

// "open": the reply's "fd" is the new handle's id (0 on failure).
int srv_open(sd_call& c);
// "read"/"pread": "len" (bytes read), "flags" 0 and "data" (packed); a short read past
// SD_MAX_REPLY_PAYLOAD. The packed bytes are charged to the download rate.
int srv_read(sd_call& c);
int srv_pread(sd_call& c);
// "write"/"pwrite": "len" (bytes written; -1 when the write or the handle failed, 0 when refused
// before). The packed bytes are charged to the upload rate.
int srv_write(sd_call& c);
int srv_pwrite(sd_call& c);
// "close": the status of the close (errno_str of success is the status table's text).
int srv_close(sd_call& c);
// "seek": "offset", the new position (-1 on failure).
int srv_seek(sd_call& c);
int srv_fsync(sd_call& c);
int srv_ftruncate(sd_call& c);
// "fstat"/"fstat2": the stat fields (all 0 on failure); errno_str is the status table's text.
int srv_fstat(sd_call& c);
int srv_fstat2(sd_call& c);
// The stat reply of any request that answers with one: "errno", "errno_str" (the status table's
// text of c.err, also on success), then the first eight keys of st, and in the long form the
// nanoseconds, links, devices, inode and block counts. SD_OP_REPLY, or SD_OP_DROP without memory.
int sd_stat_reply(sd_call& c, const os_stat_info& st, bool long_form);

// ---- Writes through a handle ----
//
// Every request that writes through a handle ("write", "pwrite", "pwritx", the pattern write and
// each record of a record list) writes as sd_write_run does, so that it either fails having
// changed nothing or answers exactly the bytes it changed: what the handle can check of the
// whole request (bd_pwrite_check on a device: an encrypted volume's 512-byte units, a write
// cache's bound and its user's share of the memory caches) is asked before anything lands; then
// the bytes go down in pieces of at most SD_WRITE_PIECE (buffered writes of a whole large block
// at once can take a slow path of the page cache; pieces of this size do not), and a piece that
// fails after others landed (a full disk) ends the write with the count of the bytes that
// landed, as a file system answers a short write, the reason logged at warn level.

inline constexpr size_t SD_WRITE_PIECE = 512 * 1024;

// Where the bytes of a write come from: the bytes of the piece [done, done + n) of the request,
// n at most piece (0: SD_WRITE_PIECE), valid until the next call.
struct sd_write_src {
  const uint8_t* (*bytes)(void* user, uint64_t done, size_t n);
  void* user;
  size_t piece;
};

// Writes len bytes at offset (-1: at the handle's position) as above. The bytes written (short
// when a piece was, or when a later piece failed), or -1 when nothing was written (the reason in
// the handle's record, vf_vperror).
[[nodiscard]] int64_t sd_write_run(vf_handle* h, int64_t offset, uint64_t len,
                                   const sd_write_src& src);
// sd_write_run over the len bytes at buf.
[[nodiscard]] int64_t sd_write_buf(vf_handle* h, const uint8_t* buf, size_t len, int64_t offset);

// Reads the attribute text of the listing and transfer jobs: eight tab-separated values
// "int|x32|x32|x64|x64|x64|u32|u32" (type, mode, second mode, creation, write and access time in
// seconds, uid, gid) into attr; the text is cut in place. 8; another count logs
// "ret=%d error: ret!=8", puts -2 "Invalid parameter." into the connection's record and gives -1
// (attr may hold the values read before).
int sd_scanf_file_set_stat(srv_ctx* ctx, os_file_attr* attr, char* text);

