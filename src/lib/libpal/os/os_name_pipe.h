// Named-pipe pairs: a second process reaches the daemon's command shell through two FIFOs under
// "/tmp", "<name>_0" carrying requests from the client and "<name>_1" carrying replies. Both
// sides open the request FIFO first, so their blocking opens meet and never wait crosswise.
//
// The FIFOs belong to the daemon's user with mode 0600 whatever the file-creation mask; a path
// that is anything else (a file, a link, another user's FIFO, looser modes) is removed and made
// anew by the server and refused by both sides, and no open follows a link.
#pragma once

#include <sys/types.h>

#include <cstddef>

// The directory of the FIFOs.
inline constexpr const char* os_name_pipe_dir = "/tmp";

struct os_name_pipe_srv {
  char* req_path;  // "%s/%s_0"
  char* rsp_path;  // "%s/%s_1"
  int rfd;         // request FIFO, read side; -1 until a client connected
  int wfd;         // reply FIFO, write side; -1 until a client connected
};

struct os_name_pipe_cli {
  int wfd;  // request FIFO, write side
  int rfd;  // reply FIFO, read side
};

// Creates (or re-creates, see above) both FIFOs and gives a server record with no open
// descriptor; NULL when the record cannot be allocated.
os_name_pipe_srv* os_name_pipe_srv_open(const char* name);
// Opens the request FIFO for reading (blocks until a client opens it), then the reply FIFO for
// writing (blocks until the client opens it). 0, or -1 logging "open [%s] error: " at error
// level (a FIFO that is not the server's own fails with EPERM).
int os_name_pipe_srv_wait_connect(os_name_pipe_srv* s);
// Connects when no client is connected yet; true when connected afterwards.
bool os_name_pipe_srv_is_connected(os_name_pipe_srv* s);
// 0: nothing has to happen before a server read on this platform.
int os_name_pipe_srv_ready();
ssize_t os_name_pipe_srv_read(os_name_pipe_srv* s, void* buf, size_t len);
ssize_t os_name_pipe_srv_write(os_name_pipe_srv* s, const void* data, size_t len);
// -1: dropping one client while keeping the server is not supported on this platform.
int os_name_pipe_srv_disconnect(os_name_pipe_srv* s);
// Closes what is open and frees the record; the FIFO files stay for the next server.
void os_name_pipe_srv_close(os_name_pipe_srv* s);

// Opens the request FIFO of name for writing, then the reply FIFO for reading. The first open does
// not wait: with no server waiting for a client it fails at once (ENXIO). NULL on any failure,
// logging "open [%s] error: " at debug level.
os_name_pipe_cli* os_name_pipe_cli_open(const char* name);
ssize_t os_name_pipe_cli_read(os_name_pipe_cli* c, void* buf, size_t len);
ssize_t os_name_pipe_cli_write(os_name_pipe_cli* c, const void* data, size_t len);
void os_name_pipe_cli_close(os_name_pipe_cli* c);
