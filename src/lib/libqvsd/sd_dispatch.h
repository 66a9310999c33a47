// The request table and its dispatcher. Every request the service serves is one row of
// g_srv_req_table: its code, its name, the field policy of its message, its flags and its
// operation. The dispatcher runs every request through one skeleton, in this order:
//
//   1. parse: the message against the row's policy, every field required. A message that does not
//      parse gets no reply (the row's parse note is logged) and nothing else happens.
//   2. the timer (SD_REQ_TIMED), measured only while file-access tracing is on.
//   3. the write right (SD_REQ_WRITE): refused with the right's status in the call's err.
//   4. the handle (SD_REQ_HANDLE): field 0 is the id of one of the connection's file handles,
//      looked up in the connection's own table; an unknown id gives -4 "Invalid handle.".
//   5. the operation, inside the exception border: an allocation failure in it answers -8
//      "Memory allocation failed." with the status-only reply.
//   6. the request's log line (SD_REQ_TIMED), at the row's levels, under the row's function name:
//        "[<handle name>] fd=0x<id> <detail>time=[<t>] eno=<status> [<text>]"   (SD_REQ_HANDLE)
//        "[<subject>] <detail>time=[<t>] eno=<status> [<text>]"                  (others)
//   7. the reply: "errno" and "errno_str" from the call's err, then the operation's own fields
//      (the operation may begin the reply itself to add them, or build a reply of another shape).
//   8. the send: on a TLS session a reply of up to SD_HOLD_REPLY_MAX bytes leaves in one record.
//   9. the rate limit of the logged-in user, for the bytes the operation declared.
//
// The operation runs even when a check before it failed (err set, h NULL): it then does no work
// and only fills its reply fields and log detail with their failure values, so that a refused
// request is answered with the same fields as one that failed in the operation.
//
// Everything runs on the connection's thread.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "libpack/blobmsg.h"
#include "libpal/comm/verror.h"
#include "libqvproto/qvp_proto.h"

struct srv_ctx;
struct sd_call;
struct vf_handle;

// Flags of a row.
inline constexpr uint32_t SD_REQ_BEFORE_LOGIN = 1;  // served before the connection has logged in
inline constexpr uint32_t SD_REQ_ENDS_CONN = 2;     // the connection ends once it is served
inline constexpr uint32_t SD_REQ_WRITE = 4;         // needs the write right, on every request
inline constexpr uint32_t SD_REQ_HANDLE = 8;        // field 0 ("fd", INT64) names a file handle
inline constexpr uint32_t SD_REQ_TIMED = 16;        // timed, with the request's log line
// With SD_REQ_TIMED: statuses that mean a missing or unusable name (-102, -103, -104, -114) are
// the client's, not the server's: the line stays at the untimed level (error level when traced).
inline constexpr uint32_t SD_REQ_NAME_STATUS = 32;
// With SD_REQ_TIMED: -37 (the file system has no such support) is the host's answer, not a
// fault of the server: the line stays at the untimed level (error level when traced).
inline constexpr uint32_t SD_REQ_UNSUP_STATUS = 64;

// Results of an operation.
inline constexpr int SD_OP_REPLY = 0;   // the reply is sent (the status-only one if none was begun)
inline constexpr int SD_OP_SILENT = 1;  // nothing is sent; the request is done
// No reply and no log line because memory for the reply (or for the work) ran out: the
// connection ends, since its peer would wait for a reply that does not come.
inline constexpr int SD_OP_DROP = 2;
// No reply and no log line: the message could not be served (data that does not unpack to its
// length, no codec chosen); the connection goes on.
inline constexpr int SD_OP_IGNORE = 3;

// Replies up to this size (padded) leave a TLS session in one record.
inline constexpr uint32_t SD_HOLD_REPLY_MAX = 64 * 1024 + 4096;
// The most fields one policy may have.
inline constexpr size_t SD_REQ_FIELDS_MAX = 8;

// The operation of a row: does the request's work and fills its reply fields and log detail;
// returns an SD_OP_* result.
using sd_op_fn = int (*)(sd_call& c);

// A line the dispatcher logs when a message does not parse: text at level, with the parse result
// as its only argument (the text may ignore it). A NULL text logs nothing.
struct sd_req_note {
  int level;
  const char* text;
};

// One row of the request table.
struct srv_req_entry {
  qvp_req code;
  const char* name;
  std::span<const blobmsg_policy> fields;  // every field required; at most SD_REQ_FIELDS_MAX
  uint32_t flags;
  sd_op_fn op;
  // SD_REQ_TIMED: the function name of the log line and its levels (fast when traced, untimed);
  // a failed request logs at error level.
  const char* log_fn;
  int lv_fast;
  int lv_untimed;
  sd_req_note parse_note;
};

// What the dispatcher hands an operation, and what the operation hands back through it.
struct sd_call {
  srv_ctx* ctx;
  const srv_req_entry* row;
  blob_attr* tb[SD_REQ_FIELDS_MAX];  // the message's fields in the order of the row's policy
  uint64_t fd;                       // SD_REQ_HANDLE: field 0 as the client sent it
  vf_handle* h;                      // SD_REQ_HANDLE: the handle; NULL when a check failed
  bool no_handle;                    // SD_REQ_HANDLE: the lookup itself failed
  pl_errp err;                       // the request's status: code 0 until something fails

  // The reply's "errno_str" and the log line's text when set; else both are "" on success and
  // the error's text on failure.
  const char* reply_text;
  const char* log_text;
  // The log line's subject (rows without SD_REQ_HANDLE) and its detail, which ends in a space
  // when not empty.
  std::string subject;
  char detail[1024];

  // Bytes the rate limit charges: sent by the service (charged only when the reply went out), and
  // received from the client (always charged). Negative: nothing to charge.
  int64_t rate_sent;
  int64_t rate_received;

  bool reply_begun;

  // True while no check and no step has failed.
  bool ok() const { return err.code == 0; }
  // Starts the reply with "errno" and "errno_str" from err; the operation adds its fields after
  // this. Once per request. The reply buffer, or NULL when memory fails (return SD_OP_DROP then).
  blob_buf* reply_begin();
  // Starts an empty reply whose every field the operation adds itself (a reply of another shape).
  blob_buf* reply_own();
  // Sets the log line's detail (printf form; ends in a space when not empty).
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The field of index i as a signed value.
  int64_t i64(size_t i) const { return static_cast<int64_t>(blobmsg_get_u64(tb[i])); }
  int32_t i32(size_t i) const { return static_cast<int32_t>(blobmsg_get_u32(tb[i])); }
  uint64_t u64(size_t i) const { return blobmsg_get_u64(tb[i]); }
  uint32_t u32(size_t i) const { return blobmsg_get_u32(tb[i]); }
};

// The table (no empty rows) and its size.
extern const srv_req_entry g_srv_req_table[];
extern const size_t g_srv_req_count;
// The row of a code through the 256-slot index, or NULL when the service does not serve it.
const srv_req_entry* srv_req_find(int code);
// Builds the index once and checks the table: every row has a name and an operation, no code
// comes twice, every policy has at most SD_REQ_FIELDS_MAX fields, each with a name and a known
// type, a timed row has its log function, and a handle row's field 0 is "fd" of type INT64.
// 0, or -1 with the fault logged.
[[nodiscard]] int srv_req_table_check();
// Why a row cannot be served (the checks of srv_req_table_check but the repeated code), or NULL.
const char* srv_req_row_fault(const srv_req_entry& e);
// Verdicts of srv_dispatch, which the connection's loop acts on.
inline constexpr int SD_DISPATCH_DONE = 0;  // a reply was sent, or the operation needed none
// The message was not served (it does not parse, or the operation ignored it): no reply, and
// the connection goes on.
inline constexpr int SD_DISPATCH_NOT_SERVED = 2;
// No reply could be made for lack of memory: the connection ends, since its peer would wait for
// a reply that does not come.
inline constexpr int SD_DISPATCH_NO_MEMORY = 3;

// Runs the request in the connection's receive buffer through row. One of the verdicts above,
// or the reply sender's own non-zero result when the reply failed to go out.
int srv_dispatch(srv_ctx* ctx, const srv_req_entry* row);
