// The "curl" block driver: disk images read over HTTP, HTTPS, FTP, FTPS, SCP and SFTP through
// libcurl, one byte-range transfer per read, read-only, with the system's proxy settings.
//
// What reaches a server: the URL without the system's own query keys (time-outs, encryption,
// open flags, windows, write cache, credentials, cookie, proxy, FTP port, debug), so a key or a
// password never lands in a request line, a server's log or a redirect's Referer; credentials
// go only through libcurl's own options. A read answered with anything but the asked range
// (HTTP 206 with that range, or 200 for the whole image read from offset 0) fails with a clear
// text and never returns the bytes. Redirects from a secure scheme stay on secure schemes. SCP
// and SFTP check the server's host key against "known_hosts" in the client settings directory,
// or against the SHA-256 of the key given as the URL option "host_key_sha256".
#pragma once

#include "libblock/bd_drv.h"

extern const bd_drv bd_curl_drv;

// Registers the driver in its row of the probe order (libblock_init first). 0, or -1 with errp
// filled. Once per process, before the first open.
[[nodiscard]] int bd_curl_register(pl_errp* errp);
