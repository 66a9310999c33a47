// User and group ids, the privilege pair, resource limits and the small wrappers.
#include "libpal/os/os_priv.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_safe.h"

namespace {

// The ids saved by a temporary drop.
struct saved_priv {
  uid_t euid;
  gid_t egid;
  int ngroups;
  gid_t groups[32];
};
saved_priv g_saved{};

// Runs lookup(buf, size) with a growing buffer while it answers ERANGE; the id, or -1.
template <class F>
int64_t lookup_id(F lookup) {
  return pl_border<int64_t>(-1, [&]() -> int64_t {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
    for (;;) {
      int64_t id = -1;
      const int rc = lookup(buf.data(), buf.size(), &id);
      if (rc != ERANGE || buf.size() >= (1u << 20)) return id;
      buf.resize(buf.size() * 2);
    }
  });
}

}  // namespace

int64_t os_get_uid_by_name(const char* name) {
  if (name == nullptr) return -1;
  return lookup_id([&](char* b, size_t n, int64_t* id) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    const int rc = getpwnam_r(name, &pw, b, n, &res);
    if (rc == 0 && res != nullptr) *id = res->pw_uid;
    return rc;
  });
}

int64_t os_get_gid_by_name(const char* name) {
  if (name == nullptr) return -1;
  return lookup_id([&](char* b, size_t n, int64_t* id) {
    struct group gr {};
    struct group* res = nullptr;
    const int rc = getgrnam_r(name, &gr, b, n, &res);
    if (rc == 0 && res != nullptr) *id = res->gr_gid;
    return rc;
  });
}

bool os_is_root() {
  return geteuid() == 0;
}

void os_priv_drop(int permanent) {
  const gid_t rgid = getgid(), egid = getegid();
  const uid_t ruid = getuid(), euid = geteuid();
  if (permanent == 0) {
    g_saved.euid = euid;
    g_saved.egid = egid;
    const int n = getgroups(32, g_saved.groups);
    g_saved.ngroups = n < 0 ? 0 : n;
  }
  if (euid == 0 && setgroups(1, &rgid) != 0) abort();
  if (rgid != egid) {
    if (permanent != 0 ? setregid(rgid, rgid) != 0 : setegid(rgid) != 0) abort();
  }
  if (ruid != euid) {
    if (permanent != 0 ? setreuid(ruid, ruid) != 0 : seteuid(ruid) != 0) abort();
  }
  if (permanent != 0) {
    if (rgid != egid && (setegid(egid) != -1 || getegid() != rgid)) abort();
    if (ruid != euid && (seteuid(euid) != -1 || geteuid() != ruid)) abort();
  } else {
    if (getegid() != rgid || geteuid() != ruid) abort();
  }
}

void os_priv_restore() {
  if (geteuid() != g_saved.euid) {
    if (seteuid(g_saved.euid) != 0 || geteuid() != g_saved.euid) abort();
  }
  if (getegid() != g_saved.egid) {
    if (setegid(g_saved.egid) != 0 || getegid() != g_saved.egid) abort();
  }
  if (g_saved.euid == 0 && setgroups(static_cast<size_t>(g_saved.ngroups), g_saved.groups) != 0) {
    abort();
  }
}

int os_ulimit(int resource) {
  const auto res = static_cast<__rlimit_resource_t>(resource);
  struct rlimit rl {};
  if (getrlimit(res, &rl) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "getrlimit [%d] error:", resource);
    return -1;
  }
  struct rlimit want = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(res, &want) == 0) return 0;
  LOGV("pal", "rlim.rlim_max=%d\n", static_cast<int>(rl.rlim_max));
  want = {rl.rlim_max, rl.rlim_max};
  if (setrlimit(res, &want) == 0) return 0;
  LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "setrlimit [%d] error:", resource);
  return -1;
}

int os_limits_init() {
  (void)os_ulimit(RLIMIT_NOFILE);
  (void)os_ulimit(RLIMIT_FSIZE);
  (void)os_ulimit(RLIMIT_LOCKS);
  (void)umask(022);
  return 0;
}

int os_access(const char* path, int mode) {
  return access(path, mode);
}

FILE* os_fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Every stream is opened close-on-exec.
  char m[16];
  if (std::strchr(mode, 'e') != nullptr || std::strlen(mode) + 2 > sizeof(m)) return fopen(path, mode);
  std::strcpy(m, mode);
  std::strcat(m, "e");
  return fopen(path, m);
}

FILE* os_fopen2(const char* path, const char* mode) {
  return os_fopen(path, mode);
}

char* os_getcwd(char* buf, size_t size) {
  return getcwd(buf, size);
}

int os_chdir(const char* path) {
  return chdir(path);
}

int os_get_tmp_dir(char* buf, size_t size) {
  const char* dir = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    const char* v = getenv(name);
    if (v != nullptr && v[0] != '\0') {
      dir = v;
      break;
    }
  }
  if (str_safecopy(buf, size, dir) != 0) return 0;
  const size_t n = std::strlen(buf);
  if (n > 1 && buf[n - 1] == '/') buf[n - 1] = '\0';
  return 0;
}
