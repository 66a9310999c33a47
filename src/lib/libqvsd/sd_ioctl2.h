// The "ioctl2" request: numbered sub-commands with one argument (a tab-separated text, or binary
// for the chained I/O) that answer "errno", "errno_str" and "data", at most "olen" bytes.
//
// The output buffer is the connection's compressor buffer, grown to olen bytes before the
// sub-command runs. olen is checked first: a negative olen or one above the largest reply payload
// is refused with -2 before anything grows. Every text a sub-command prints is NUL-terminated
// inside olen; a text that does not fit is replaced by an empty text.
//
// The jobs a connection runs near its data (hashing, byte counting) belong to its context and
// end with it; they read through the connection's own handles, looked up again on every step, so
// a job never reads through a handle the client has closed meanwhile.
//
// Unknown sub-commands answer -37 "unsupported commands, please upgrade qvsd to the latest
// version". Log lines go under the tag "sdsrv".
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpack/blobmsg.h"
#include "libqvproto/qvp_proto.h"

struct sd_call;
struct srv_ctx;

inline constexpr blobmsg_policy kSdIoctl2Fields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                                     {qvp_f::CMD, BLOBMSG_TYPE_INT32},
                                                     {qvp_f::DATA, BLOBMSG_TYPE_BINARY},
                                                     {qvp_f::OLEN, BLOBMSG_TYPE_INT32}};

// The hashing job's default wait for one chunk (ms).
inline constexpr uint32_t SD_HASH_TIMEOUT_MS = 14000;
// The algorithm flags this server's hashing job supports.
inline constexpr uint32_t SD_HASH_FLAGS = 0x1FFF;

// One sub-command's call: the request, its argument and its output.
struct sd_x2 {
  sd_call& c;
  uint64_t fd;         // "fd" as sent
  char* text;          // the argument as a text (cut at the field's end, writable)
  const uint8_t* raw;  // the argument's bytes
  size_t raw_len;
  char* out;           // olen bytes, or NULL when olen is 0
  size_t olen;
  size_t out_len;      // bytes of out the sub-command produced, all that goes into "data"; 0 at
                       // the start (out is reused: anything past them is not this request's)
  bool answered;       // the sub-command has answered on its own (a re-attach): nothing more is sent
  // An int32 field the reply carries after "data" (NULL: none): only for a request that asked
  // for it, so that a client reading the reply as its fields are described meets nothing else.
  const char* extra_name;
  int32_t extra_value;
};

// A sub-command: 0 or more on success, negative with the status in c.err.
struct sd_ioctl2_row {
  qvp_ioctl2 cmd;
  int (*run)(sd_x2& a);
};

int srv_ioctl2(sd_call& c);
// The row of a sub-command number, or NULL when the service does not serve it.
const sd_ioctl2_row* srv_ioctl2_find(int32_t cmd);
// Builds the index over every family's table once and checks the rows: each has its function
// and no number comes twice. 0, or -1 with the fault logged.
[[nodiscard]] int srv_ioctl2_table_check();
// Ends the context's jobs and frees their state (at the context's release).
void sd_ioctl2_free(srv_ctx* ctx);

// Prints a text into the output (with its NUL, inside olen; an empty text when it does not fit)
// and sets the output length to it. 0.
int sd_x2_text(sd_x2& a, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
