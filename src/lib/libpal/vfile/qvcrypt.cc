// The cipher hook of the stream layer: three functions (open a context from an algorithm and a
// key, close it, encipher or decipher bytes at a stream position) that a stream applies to every
// byte it writes and reads once a context is attached. This system installs no cipher, so
// attaching one reports -1 and URL options attach nothing.
#include <cerrno>
#include <cstring>

#include "libpal/basic/pl_check.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_url.h"
#include "libpal/vfile/internal/qvfile_internal.h"

namespace {

qvfile_crypt_open_fn g_crypt_open = nullptr;
qvfile_crypt_close_fn g_crypt_close = nullptr;
qvfile_crypt_fn g_crypt = nullptr;

bool hooks_set() { return g_crypt_open != nullptr && g_crypt_close != nullptr && g_crypt != nullptr; }

}  // namespace

void qvfile_set_crypt_func(qvfile_crypt_open_fn _o, qvfile_crypt_close_fn _c,
                           qvfile_crypt_fn _d) {
  PL_ASSERT_T("pal", _o != nullptr, "_o!=NULL");
  PL_ASSERT_T("pal", _c != nullptr, "_c!=NULL");
  PL_ASSERT_T("pal", _d != nullptr, "_d!=NULL");
  g_crypt_open = _o;
  g_crypt_close = _c;
  g_crypt = _d;
}

int qvfile_set_crypt_key(qvfile_handle* f, const char* alg, const char* key) {
  if (!hooks_set()) return -1;
  qvfile_lock l(f);
  void* ctx = g_crypt_open(alg != nullptr ? alg : "", key != nullptr ? key : "");
  if (ctx == nullptr) return -1;
  if (f->crypt_ctx != nullptr) g_crypt_close(f->crypt_ctx);
  f->crypt_ctx = ctx;
  return 0;
}

int qvfile_crypt_from_url(qvfile_handle* f, const char* url) {
  if (!hooks_set()) return 0;
  char alg[4096];
  char key[4096];
  (void)url_get_query_val(url, "alg", "", alg, sizeof alg);
  (void)url_get_query_val(url, "key", "", key, sizeof key);
  int r = 0;
  if (key[0] != '\0') r = qvfile_set_crypt_key(f, alg, key);
  pl_wipe(key, sizeof key);
  return r;
}

bool qvfile_crypt_on(const qvfile_handle* f) { return f->crypt_ctx != nullptr && g_crypt != nullptr; }

int qvfile_crypt_data(qvfile_handle* f, int dir, void* data, size_t len, int64_t pos) {
  if (!qvfile_crypt_on(f)) return 0;
  return g_crypt(f->crypt_ctx, dir, data, len, pos) == 0 ? 0 : -1;
}

void qvfile_crypt_release(qvfile_handle* f) {
  if (f->crypt_ctx != nullptr && g_crypt_close != nullptr) g_crypt_close(f->crypt_ctx);
  f->crypt_ctx = nullptr;
}
