// The user table: its life, and adding, changing, removing and walking users (see libpwd.h).
#include "libpal/env/pl_mutex.h"
#include "libpwd/libpwd.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_conv_check.h"
#include "libpal/utils/random.h"
#include "libpwd/internal/pwd_int.h"
#include "libpwd/internal/pwd_table.h"
#include "libpwd/ipcheck.h"

namespace {

// The characters a user name or a plain password must not hold, as the refusal shows them.
constexpr const char* kNotPlain = ";/\\\"'?:@# ";

__attribute__((format(printf, 2, 3))) void set_reason(char* reason, const char* fmt, ...) {
  if (reason == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  (void)vsnprintf(reason, LIBPWD_REASON_SIZE, fmt, ap);
  va_end(ap);
}

void free_data(const libpwd_ctx* ctx, void* data) {
  if (data == nullptr) return;
  if (ctx->data_free != nullptr) {
    ctx->data_free(data);
  } else {
    os_free(data);
  }
}

// The user-facing checks of a new name or password; 0, or -1 with the reason.
int check_name(std::string_view what, const char* text, bool exempt, char* reason) {
  if (!exempt && str_is_plain_word(text) == 0) {
    set_reason(reason, "%.*s is invalid, Cannot use [%s]", static_cast<int>(what.size()),
               what.data(), kNotPlain);
    return -1;
  }
  if (text[0] == '\0') {
    set_reason(reason, "%.*s is invalid, Can't be empty", static_cast<int>(what.size()),
               what.data());
    return -1;
  }
  return 0;
}

// The stored form and the reversible copy of passwd as the table keeps them.
void make_forms(const libpwd_ctx* ctx, const char* passwd, bool given_stored, std::string& hash,
                std::string& copy) {
  if (given_stored) {
    hash = passwd;
    return;  // no plain password, so no copy
  }
  char buf[LIBPWD_HASH_SIZE];
  if (libpwd_hash_pwd(passwd, buf, sizeof(buf)) != 0) throw std::bad_alloc();
  hash = buf;
  if (ctx->keep_pwd == 0) return;
  copy.assign(PL_BASE64_ENCODE_LEN(std::strlen(passwd)), '\0');
  if (libpwd_encode_pwd(passwd, ctx->key, copy.data(), copy.size()) != 0) throw std::bad_alloc();
  copy.resize(std::strlen(copy.c_str()));
}

}  // namespace

pwd_user::~pwd_user() {
  pl_wipe(hash);
  pl_wipe(copy);
}

void pwd_user::set(std::string_view new_hash, std::string_view new_copy) {
  // Both new texts are made before either is changed, so a failure leaves the user as it was.
  std::string h(new_hash);
  std::string c;
  try {
    c.assign(new_copy);
  } catch (...) {
    pl_wipe(h);
    throw;
  }
  hash.swap(h);
  copy.swap(c);
  pl_wipe(h);
  pl_wipe(c);
}

libpwd_ctx* libpwd_init(const libpwd_param* p) {
  const libpwd_param none{};
  if (p == nullptr) p = &none;
  libpwd_ctx* ctx = pl_border(static_cast<libpwd_ctx*>(nullptr),
                              [] { return std::make_unique<libpwd_ctx>().release(); });
  if (ctx == nullptr) return nullptr;
  ctx->hipchk = ipcheck_init(p);
  PL_ASSERT_T("pwd", ctx->hipchk != nullptr, "ctx->hipchk!=NULL");
  ctx->data_free = p->data_free;
  ctx->keep_pwd = p->keep_pwd;
  random_str_printable(ctx->key, sizeof(ctx->key));
  if (p->no_init_user == 0) {
    char reason[LIBPWD_REASON_SIZE] = {};
    if (libpwd_user_add(ctx, p->user, p->passwd, nullptr, reason) != 0) {
      LOGE("pwd", "err: %s", reason);
    }
  }
  return ctx;
}

// The context is being freed, so no other thread holds it, and the data callbacks must not run
// under its lock: the users are read without it.
void libpwd_exit(libpwd_ctx* ctx) NO_THREAD_SAFETY_ANALYSIS {
  if (ctx == nullptr) return;
  std::unique_ptr<libpwd_ctx> own(ctx);
  for (auto& [name, u] : ctx->users) free_data(ctx, std::exchange(u.data, nullptr));
  ctx->users.clear();
  ipcheck_exit(ctx->hipchk);
  pl_wipe(ctx->key, sizeof(ctx->key));
}

hipchk* libpwd_lockout(libpwd_ctx* ctx) { return ctx != nullptr ? ctx->hipchk : nullptr; }

int libpwd_user_set(libpwd_ctx* ctx, int add, const char* user, const char* passwd, void* data,
                    char* reason) {
  PL_CHK_ASSERT("pwd", ctx != nullptr, -1);
  if (user == nullptr) user = "";
  if (passwd == nullptr) passwd = "";
  return pl_border(-1, [&] {
    const qv::lock lk(ctx->mu);
    auto it = ctx->users.find(std::string_view(user));
    if (add != 0) {
      if (it != ctx->users.end()) {
        set_reason(reason, "User [%s] already exists", user);
        return -1;
      }
      if (check_name("user", user, false, reason) != 0) return -1;
    } else if (it == ctx->users.end()) {
      set_reason(reason, "User [%s] not exists", user);
      return -1;
    }
    // A stored form given as the password is taken as it is; its Base64 text may hold "/".
    const bool given_stored = pwd_is_stored_form(passwd) != 0;
    if (check_name("passwd", passwd, given_stored, reason) != 0) return -1;
    std::string hash;
    std::string copy;
    const bool made = pl_border_void([&] {
      ctx->mu.assert_held();
      make_forms(ctx, passwd, given_stored, hash, copy);
      if (add == 0) {
        it->second.set(hash, copy);
        return;
      }
      auto added = ctx->users.try_emplace(std::string(user)).first;
      try {
        added->second.set(hash, copy);
      } catch (...) {
        ctx->users.erase(added);  // never a user without its stored form
        throw;
      }
      added->second.data = data;
    });
    pl_wipe(hash);
    pl_wipe(copy);
    if (!made) {
      set_reason(reason, "Memory allocation failed.");
      return -1;
    }
    return 0;
  });
}

int libpwd_user_add(libpwd_ctx* ctx, const char* user, const char* passwd, void* data,
                    char* reason) {
  return libpwd_user_set(ctx, 1, user, passwd, data, reason);
}

int libpwd_user_mod(libpwd_ctx* ctx, const char* user, const char* passwd, char* reason) {
  return libpwd_user_set(ctx, 0, user, passwd, nullptr, reason);
}

int libpwd_user_del(libpwd_ctx* ctx, const char* user) {
  PL_CHK_ASSERT("pwd", ctx != nullptr, -1);
  const qv::lock lk(ctx->mu);
  auto it = ctx->users.find(std::string_view(user != nullptr ? user : ""));
  if (it == ctx->users.end()) return -1;
  free_data(ctx, std::exchange(it->second.data, nullptr));
  ctx->users.erase(it);
  return 0;
}

int libpwd_user_exists(libpwd_ctx* ctx, const char* user) {
  if (ctx == nullptr) return 0;
  const qv::lock lk(ctx->mu);
  return ctx->users.contains(std::string_view(user != nullptr ? user : "")) ? 1 : 0;
}

int libpwd_user_set_data(libpwd_ctx* ctx, const char* user, void* data) {
  PL_CHK_ASSERT("pwd", ctx != nullptr, -1);
  const qv::lock lk(ctx->mu);
  auto it = ctx->users.find(std::string_view(user != nullptr ? user : ""));
  if (it == ctx->users.end()) return -1;
  void* old = std::exchange(it->second.data, data);
  if (old != data) free_data(ctx, old);
  return 0;
}

void* libpwd_user_get_data(libpwd_ctx* ctx, const char* user) {
  if (ctx == nullptr) return nullptr;
  const qv::lock lk(ctx->mu);
  auto it = ctx->users.find(std::string_view(user != nullptr ? user : ""));
  return it == ctx->users.end() ? nullptr : it->second.data;
}

int libpwd_user_foreach(libpwd_ctx* ctx, libpwd_foreach_proc fn, void* ptr) {
  if (ctx == nullptr || fn == nullptr) return -1;
  const qv::lock lk(ctx->mu);
  for (auto& [name, u] : ctx->users) fn(ptr, name.c_str(), u.data);
  return 0;
}

int libpwd_pwd_get(libpwd_ctx* ctx, const char* user, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  if (ctx == nullptr || ctx->keep_pwd == 0) return -1;
  return pl_border(-1, [&] {
    std::string copy;
    {
      const qv::lock lk(ctx->mu);
      auto it = ctx->users.find(std::string_view(user != nullptr ? user : ""));
      if (it == ctx->users.end() || it->second.copy.empty()) return -1;
      copy = it->second.copy;
    }
    const int n = libpwd_pwd_decode(copy.c_str(), ctx->key, out, size);
    pl_wipe(copy);
    return n;
  });
}
