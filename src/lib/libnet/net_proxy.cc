// Proxy settings and tunnels. This build connects directly only: a connection that names a proxy
// fails with "Not supported." rather than bypassing the proxy it asked for.
#include "libnet/net_proxy.h"

#include "libpal/comm/verrmsg.h"
#include "libpal/env/env_var.h"


uint64_t proxy_tcp_connect(const char* /*host*/, int /*port*/, net_connect_opt* opt,
                           pl_errp* errp) {
  ERRP_SET(errp, VERR_NOT_SUPPORTED, "Unsupported proxy type=%d", opt->proxy.type);
  return 0;
}

int conf_proxy_get(const char* proxy_url, const char* proxy_name, proxy_info* /*out*/,
                   pl_errp* errp) {
  const bool named = (proxy_url != nullptr && *proxy_url != '\0') ||
                     (proxy_name != nullptr && *proxy_name != '\0');
  const char* env = os_getenv("http_proxy");
  if (!named && (env == nullptr || *env == '\0')) return 1;
  ERRP_SET(errp, VERR_NOT_SUPPORTED, "proxy failed");
  return -1;
}
