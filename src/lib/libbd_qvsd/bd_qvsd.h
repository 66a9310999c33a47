// The remote-disk driver "qvsd": the block layer opens a file or device that another instance of
// the service serves, named by a "qvp://user:password@host[:port]/path" or "qvps://..." URL (or a
// saved session that resolves to one). The open connects and logs in with the client library,
// opens the path on the server and takes the remote size, kind and sector size; every read,
// write and control request then becomes a client call on that one connection.
//
// The opener's argument (bd_caller::arg), when given, is the connection's abort hook
// (net_abort_hook*): setting its stop flag from another thread ends a pending connect, read or
// write. A failed receive closes the connection, so a reply that arrives late is never taken for
// the answer to the next request; the device then fails every call until it is closed. Log lines
// carry the URL masked (no password, no credential query values). Session recovery is not used.
#pragma once

#include "libblock/bd_drv.h"

// The driver record (type 4, "qvsd"); starts the client library on first use.
const bd_drv* bdrv_qvsd_register();

// libblock_init, then the driver into its row of the probe order. 0, or -1 with errp filled.
// Once per process, before the first open.
[[nodiscard]] int bd_qvsd_init(pl_errp* errp);
