// Shapes shared by the client's control calls: the ioctl2 request call, version gates, the name
// check, and the one-line forms of an ioctl or ioctl2 sub-command with a formatted text.
#pragma once
#include <cstdarg>
#include <initializer_list>

#include "libqvsd_cli/internal/sd_cli_comm.h"
#include "libqvsd_cli/sd_cli_ctl.h"

// An int32 field a call adds to its ioctl2 request to ask for something a server answers only
// when asked, and the reply's int32 field of the same name that answers it (*answer: -1 when
// the reply has none, as from a server that does not know the field).
struct cli_x2_ask {
  const char* name;
  uint32_t value;
  int32_t* answer;
};

// The ioctl2 request: "fd", "cmd", "data" (len bytes; -1 a text and its NUL), "olen", then the
// field of ask when given. With copy the answer (at most olen bytes) goes into out, else
// *out_ref points at it in the receive buffer; *out_len gets its length. Sub-command 105 reads
// no reply; 100 to 110 read theirs with the recovery switched off. An internal result.
[[nodiscard]] int cli_ioctl2_imp(qvsd_cli_ctx* conn, int64_t fd, int cmd, const void* data,
                                 int len, void* out, int olen, int* out_len, const void** out_ref,
                                 bool copy, const cli_x2_ask* ask = nullptr);
// True when the server is at least version (NULL: always); else -12 in the error record.
bool cli_gate(qvsd_cli_ctx* conn, const char* version);
// The error record gets code and text (NULL: the status message); -1.
int cli_refuse(qvsd_cli_ctx* conn, int code, const char* text);
// False (and -2 in the error record) when a name holds a tab, CR or LF.
bool cli_names_ok(qvsd_cli_ctx* conn, std::initializer_list<const char*> names);

// One ioctl2 sub-command call: its gate and whether its answer is a text (terminated in the
// caller's buffer) or bytes; wipe: the sent text holds secrets.
struct cli_x2_row {
  qvp_ioctl2 cmd;
  const char* gate;
  bool text_answer;
  bool wipe;
};

// The ioctl sub-command cmd with the formatted text (names checked first): 0 or -1.
int cli_x1_text(void* handle, qvp_ioctl cmd, std::initializer_list<const char*> names,
                const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// The ioctl2 sub-command of row with the formatted text; the answer into out
// (size bytes). The answer's length, or -1.
int cli_x2_text(void* handle, const cli_x2_row& row, std::initializer_list<const char*> names,
                void* out, int size, const char* fmt, ...) __attribute__((format(printf, 6, 7)));
// The same without data.
int cli_x2_none(void* handle, const cli_x2_row& row, void* out, int size);
// The same with the data ready (text, len bytes); owned: text is freed (wiped first when the row
// says so). ask: as for cli_ioctl2_imp.
int cli_x2_send(qvsd_cli_ctx* conn, int64_t fd, const cli_x2_row& row, char* text, int len,
                void* out, int size, bool owned, const cli_x2_ask* ask = nullptr);
