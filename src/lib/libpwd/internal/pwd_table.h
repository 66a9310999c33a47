// Inside of the user table, shared by its files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "libpal/env/pl_mutex.h"
#include "libpwd/libpwd.h"

// One user. Records are made in place in the map and never moved, so the secrets they hold are
// wiped where they lie when the record goes.
struct pwd_user {
  std::string hash;  // stored form
  std::string copy;  // reversible copy; empty when none is kept
  void* data = nullptr;

  pwd_user() = default;
  pwd_user(const pwd_user&) = delete;
  pwd_user& operator=(const pwd_user&) = delete;
  ~pwd_user();
  // Replaces the texts (copied), wiping the old ones. Throws std::bad_alloc.
  void set(std::string_view new_hash, std::string_view new_copy);
};

using hipchk_table = hipchk;

struct libpwd_ctx {
  hipchk_table* hipchk = nullptr;  // the lock-out table
  qv::mutex mu;
  std::map<std::string, pwd_user, std::less<>> users GUARDED_BY(mu);
  libpwd_free_proc data_free = nullptr;
  uint8_t keep_pwd = 0;
  char key[16] = {};  // per-run key of the reversible copies: 15 printable characters
};

