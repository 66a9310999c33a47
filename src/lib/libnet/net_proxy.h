// Proxies of outgoing connections: the proxy settings of a connection (a proxy URL, a named entry
// of the proxy file, or the environment's "http_proxy"), the entries of the proxy file, and the
// tunnel through an HTTP CONNECT, SOCKS4/4a or SOCKS5 proxy. Log lines go under the tag "net";
// passwords never reach them.
#pragma once

#include <cstdint>

#include "libnet/net_connect.h"
#include "libpal/comm/verror.h"

struct str_vector;

// The proxy file path (4096 bytes) that the list, load-at, save and rename calls use; set by the
// client settings layer, which also publishes it as "QV_PROXY_FILE".
extern char g_proxy_file[4096];

// The tunnel to host:port through the proxy of opt (whose type is 0 while the call runs and put
// back before it returns): the socket, or 0 with the detail in errp.
[[nodiscard]] uint64_t proxy_tcp_connect(const char* host, int port, net_connect_opt* opt,
                                         pl_errp* errp);
// "http" 1, "socks4" 2, "socks5" 3 (exact bytes); -1 with -2 in errp for any other word.
int conf_proxy_2_id(const char* word, pl_errp* errp);
// Proxy settings for a connection from a proxy URL, else a proxy name of the file named by
// "QV_PROXY_FILE", else the environment's "http_proxy": 0 filled, 1 no proxy applies (out
// untouched), -1 failure (errp).
[[nodiscard]] int conf_proxy_get(const char* proxy_url, const char* proxy_name, proxy_info* out,
                                 pl_errp* errp);
// Loads the named entry of the file into out and its URL (8192 bytes, with the password) into
// url_out: 0, or -1 (errp may be NULL).
[[nodiscard]] int conf_proxy_load(const char* path, const char* name, proxy_info* out,
                                  char* url_out, pl_errp* errp);
// Saves the entry under name (the file created owner-only when missing, and left owner-only):
// conf_save's result, or -1. A password of 128 bytes or more cannot be saved.
[[nodiscard]] int conf_proxy_save(const char* path, const char* name, const proxy_info* info);
// The section names of the proxy file (caller frees with str_vector_free), or NULL.
str_vector* conf_proxy_list();
// The name of entry index (from 1) into name (256 bytes); "" for 0, a missing file or an index
// beyond the count. Returns name.
char* conf_proxy_name_at(int index, char* name);
// conf_proxy_load of the proxy file into a scratch record, no error record.
int conf_proxy_check(const char* name, char* url_out);
// conf_proxy_name_at, then conf_proxy_load into info when a name was found and info given.
char* conf_proxy_load_at(int index, char* name, proxy_info* info);
// Renames the entry (when old differs and is not empty), then saves info under the new name.
[[nodiscard]] int conf_proxy_rename(const char* old_name, const char* new_name,
                                    const proxy_info* info);
