// Proxies of outgoing connections: the proxy settings of one connection and the tunnel through
// the proxy. Log lines go under the tag "net".
#pragma once

#include <cstdint>

#include "libnet/net_connect.h"
#include "libpal/comm/verror.h"

// The tunnel to host:port through the proxy of opt (whose type is 0 while the call runs and put
// back before it returns): the socket, or 0 with the detail in errp.
[[nodiscard]] uint64_t proxy_tcp_connect(const char* host, int port, net_connect_opt* opt,
                                         pl_errp* errp);
// Proxy settings for a connection from a proxy URL, else a proxy name of the proxy file, else the
// environment's "http_proxy": 0 filled, 1 no proxy applies (out untouched), -1 failure (errp).
[[nodiscard]] int conf_proxy_get(const char* proxy_url, const char* proxy_name, proxy_info* out,
                                 pl_errp* errp);
