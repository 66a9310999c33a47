// Key and certificate generation through the TLS library, and the PEM-to-DER step of the key
// file.
#include "libssl/ssl_x509.h"

#include <fcntl.h>
#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "libpal/env/pl_owner.h"
#include "libpal/os/os_util.h"
#include "libssl/internal/ssl_compat.h"
#include "libssl/internal/ssl_int.h"
#include "liblog/liblog.h"

namespace {

constexpr const char* kName = "CN=CA,O=mavex,C=CN";
constexpr const char* kSubjectFirst = "CN=Cert,O=mavex,C=CN";

const char* err_text(int err, char* buf, size_t size) {
  mbedtls_strerror(err, buf, size);
  return buf;
}

// Writes the private key: created owner-only, never through a link; an existing file is cut and
// made owner-only too. 0, or -1 with errno.
int write_private_file(const char* path, const void* data, size_t len) {
  qv::unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return -1;
  if (fchmod(fd.get(), 0600) != 0) return -1;
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    ssize_t w = ::write(fd.get(), p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  return fd.close();
}

int local_year() {
  time_t now = time(nullptr);
  struct tm tmv {};
  localtime_r(&now, &tmv);
  return tmv.tm_year + 1900;
}

}  // namespace

int pem_body_to_der(const char* pem, size_t len, unsigned char* out, size_t* size) {
  const char* end_text = pem + len;
  const char* begin = static_cast<const char*>(memmem(pem, len, "-----BEGIN", 10));
  if (begin == nullptr) return -1;
  // The body starts after the run of hyphens that closes the begin line.
  const char* p = static_cast<const char*>(memmem(begin + 10, static_cast<size_t>(end_text - begin - 10), "-----", 5));
  if (p == nullptr) return -1;
  while (p < end_text && *p == '-') p++;
  if (p < end_text && *p == '\r') p++;
  if (p < end_text && *p == '\n') p++;
  const char* end = static_cast<const char*>(memmem(p, static_cast<size_t>(end_text - p), "-----END", 8));
  if (end == nullptr || end == p) return -1;
  size_t olen = 0;
  int r = mbedtls_base64_decode(out, *size, &olen, reinterpret_cast<const unsigned char*>(p),
                                static_cast<size_t>(end - p));
  if (r == MBEDTLS_ERR_BASE64_INVALID_CHARACTER) return r;
  if (r != 0 || olen == 0) return -1;
  *size = olen;
  return 0;
}

int mbedtls_psa_rsa_export_key_pem(int key_type, mbedtls_rsa_context* rsa, unsigned char* out,
                                   size_t size) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  int r = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
  if (r == 0) r = mbedtls_rsa_copy(mbedtls_pk_rsa(pk), rsa);
  if (r == 0) {
    r = (key_type & 0x7000) == 0x7000 ? mbedtls_pk_write_key_pem(&pk, out, size)
                                      : mbedtls_pk_write_pubkey_pem(&pk, out, size);
  }
  mbedtls_pk_free(&pk);
  return r;
}

int mbedtls_psa_rsa_export_key_der(int key_type, mbedtls_rsa_context* rsa, unsigned char* out,
                                   size_t* size) {
  unsigned char pem[8192];
  int r = mbedtls_psa_rsa_export_key_pem(key_type, rsa, pem, sizeof(pem));
  if (r != 0) return r;
  if (pem_body_to_der(reinterpret_cast<const char*>(pem), strlen(reinterpret_cast<char*>(pem)),
                      out, size) != 0) {
    return -1;
  }
  return static_cast<int>(*size);
}

int ssl_create_pem_der(char* pem, size_t pem_size, unsigned char* der, size_t* der_size) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_rsa_context rsa;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  qv_tls::rsa_init_v15(&rsa);
  char text[4096];
  int r = ssl_seed(&drbg, &entropy, "gen_key");
  if (r == 0) r = mbedtls_rsa_gen_key(&rsa, mbedtls_ctr_drbg_random, &drbg, 2048, 65537);
  if (r != 0) {
    LOGE("net", "mbedtls_rsa_gen_key -0x%04x - %s", -r, err_text(r, text, sizeof(text)));
  } else if ((r = mbedtls_psa_rsa_export_key_pem(SSL_KEY_TYPE_RSA_KEY_PAIR, &rsa,
                                                 reinterpret_cast<unsigned char*>(pem),
                                                 pem_size)) != 0) {
    LOGE("net", "mbedtls_psa_rsa_export_key_pem -0x%04x - %s", -r,
         err_text(r, text, sizeof(text)));
  } else if ((r = mbedtls_psa_rsa_export_key_der(SSL_KEY_TYPE_RSA_KEY_PAIR, &rsa, der,
                                                 der_size)) < 0) {
    LOGE("net", "mbedtls_psa_rsa_export_key_der -0x%04x - %s", -r,
         err_text(r, text, sizeof(text)));
  }
  mbedtls_rsa_free(&rsa);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return r;
}

int ssl_create_x509_year(const char* key_pem, char* out, size_t size, int year) {
  mbedtls_x509write_cert crt;
  mbedtls_mpi serial;
  mbedtls_pk_context key;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi_init(&serial);
  mbedtls_pk_init(&key);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_entropy_init(&entropy);
  char text[1024];
  int r = 0;
  auto fail = [&](const char* what, int err) {
    LOGE("net", "%s -0x%04x - %s", what, -err, err_text(err, text, sizeof(text)));
    r = err;
  };
  do {
    if ((r = ssl_seed(&drbg, &entropy, "crt create app")) != 0) {
      LOGE("net", "mbedtls_ctr_drbg_seed returned %d - %s", r, err_text(r, text, sizeof(text)));
      break;
    }
    if ((r = mbedtls_mpi_read_string(&serial, 10, "1")) != 0) {
      fail("mbedtls_mpi_read_string returned", r);
      break;
    }
    if ((r = qv_tls::pk_parse_key(&key, reinterpret_cast<const unsigned char*>(key_pem),
                                  strlen(key_pem) + 1, &drbg)) != 0) {
      LOGE("net", "mbedtls_pk_parse_keyfile returned -x%02x - %s", -r,
           err_text(r, text, sizeof(text)));
      break;
    }
    // Self-signed: the issuer is the subject, and one key both signs and is certified.
    mbedtls_x509write_crt_set_subject_key(&crt, &key);
    mbedtls_x509write_crt_set_issuer_key(&crt, &key);
    if ((r = mbedtls_x509write_crt_set_subject_name(&crt, kSubjectFirst)) != 0 ||
        (r = mbedtls_x509write_crt_set_subject_name(&crt, kName)) != 0) {
      fail("mbedtls_x509write_crt_set_subject_name returned", r);
      break;
    }
    if ((r = mbedtls_x509write_crt_set_issuer_name(&crt, kName)) != 0) {
      fail("mbedtls_x509write_crt_set_issuer_name returned", r);
      break;
    }
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    if ((r = mbedtls_x509write_crt_set_serial(&crt, &serial)) != 0) {
      fail("mbedtls_x509write_crt_set_serial returned", r);
      break;
    }
    if (year <= 2023) {
      LOGE("net", "Please set the correct time for the system");
      r = -1;
      break;
    }
    char from[256];
    char to[256];
    snprintf(from, sizeof(from), "%d0101000000", year);
    snprintf(to, sizeof(to), "%d1231235959", year + 10);
    if ((r = mbedtls_x509write_crt_set_validity(&crt, from, to)) != 0) {
      fail("mbedtls_x509write_crt_set_validity returned", r);
      break;
    }
    if ((r = mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1)) != 0) {
      fail("x509write_crt_set_basic_contraints returned", r);
      break;
    }
    if ((r = mbedtls_x509write_crt_set_subject_key_identifier(&crt)) != 0) {
      fail("mbedtls_x509write_crt_set_subject_key_identifier returned", r);
      break;
    }
    if ((r = mbedtls_x509write_crt_set_authority_key_identifier(&crt)) != 0) {
      fail("mbedtls_x509write_crt_set_authority_key_identifier returned", r);
      break;
    }
    if ((r = mbedtls_x509write_crt_pem(&crt, reinterpret_cast<unsigned char*>(out), size,
                                       mbedtls_ctr_drbg_random, &drbg)) != 0) {
      fail("mbedtls_x509write_crt_pem", r);
      break;
    }
  } while (false);
  mbedtls_x509write_crt_free(&crt);
  mbedtls_mpi_free(&serial);
  mbedtls_pk_free(&key);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return r;
}

int ssl_create_x509(const char* key_pem, char* out, size_t size) {
  return ssl_create_x509_year(key_pem, out, size, local_year());
}

int ssl_create_key_x509_file(const char* key_file, const char* crt_file) {
  char pem[4096];
  unsigned char der[4096];
  size_t der_len = sizeof(der);
  int r = ssl_create_pem_der(pem, sizeof(pem), der, &der_len);
  if (r < 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "ssl_create_pem_der eno=%d", r);
    return r;
  }
  if (write_private_file(key_file, der, der_len) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "os_file_write_bin [%s] error: ", key_file);
    return -1;
  }
  char crt[4096];
  r = ssl_create_x509(pem, crt, sizeof(crt));
  if (r != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "ssl_create_pem_der eno=%d", r);
    return r;
  }
  mbedtls_platform_zeroize(pem, sizeof(pem));
  mbedtls_platform_zeroize(der, sizeof(der));
  if (os_file_write_bin(crt_file, crt, strlen(crt)) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "os_file_write_bin [%s] error: ", crt_file);
    return -1;
  }
  return 0;
}
