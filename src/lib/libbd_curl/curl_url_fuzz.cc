// Fuzz target of the URL options the drivers decode: outside bytes as a device URL, read as the
// "curl" driver's open reads its query (the base64 "proxy_url" decoded into a bounded,
// terminated text, and the proxy it names parsed), and the hex volume key ("key") that any
// device URL may carry for the sector cipher.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libbd_curl/internal/bd_curl_opts.h"
#include "libcrypt/crypt_bs2.h"
#include "libnet/net_proxy.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 3 * URL_BUF_SIZE) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* url = text.c_str();  // stops at the first NUL byte, as every caller's text does
  const bool ran = pl_border_void([&] {
    curl_url_opts o;
    pl_errp e{};
    if (qv::curl_url_options(url, &o, &e) != 0) return;
    if (o.proxy_url.size() > CURL_PROXY_URL_MAX) std::abort();
    if (o.proxy_url.find('\0') != std::string::npos) std::abort();
    if (!o.proxy_url.empty()) {
      proxy_info pi{};
      (void)conf_proxy_get(o.proxy_url.c_str(), nullptr, &pi, &e);
    }
  });
  (void)ran;
  std::string hex(URL_BUF_SIZE, '\0');
  (void)url_get_query_val(url, "key", "", hex.data(), hex.size());
  uint8_t key[CIPHER_BS_KEY_BUF];
  (void)cipher_bs_key_from_hex(hex.c_str(), key);
  return 0;
}
