// Finding processes and programs: /proc lookups, PATH search, command resolution.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "libpal/basic/vec_typed.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_priv.h"
#include "libpal/os/os_util.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_safe_quote.h"

namespace {

using c_text = std::unique_ptr<char, void (*)(void*)>;

// realpath(path) into buf (strict); 0 or -1.
int real_into(const char* path, char* buf, size_t size) {
  c_text real(realpath(path, nullptr), free);
  if (!real) return -1;
  return str_safecopy(buf, size, real.get()) == 0 ? 0 : -1;
}

}  // namespace

bool os_pid_exists(uint32_t pid) {
  char path[64];
  (void)snprintf(path, sizeof(path), "/proc/%u/", pid);
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int os_pid_exe(uint32_t pid, char* buf) {
  constexpr size_t kBuf = 4096;
  char path[64];
  (void)snprintf(path, sizeof(path), "/proc/%u/exe", pid);
  const ssize_t n = readlink(path, buf, kBuf - 1);
  if (n < 0) return -1;
  buf[n] = '\0';
  return 0;
}

int os_pid_cmdline(uint32_t pid, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return -1;
  char path[64];
  (void)snprintf(path, sizeof(path), "/proc/%u/cmdline", pid);
  size_t len = 0;
  qv::heap_ptr<char> raw(static_cast<char*>(os_file_read_bin(path, &len)));
  if (!raw) {
    // An empty command line (a kernel thread, a process between two programs) reads as "".
    if (access(path, R_OK) != 0) return -1;
    buf[0] = '\0';
    return 0;
  }
  return pl_border(-1, [&] {
    std::string line;
    std::string_view all(raw.get(), len);
    while (!all.empty()) {
      const size_t z = all.find('\0');
      const std::string_view arg = all.substr(0, z);
      all.remove_prefix(z == std::string_view::npos ? all.size() : z + 1);
      if (arg.empty()) continue;
      if (!line.empty()) line += ' ';
      if (arg.find_first_of(" \t'\"") == std::string_view::npos) {
        line += arg;
        continue;
      }
      line += '"';
      for (const char c : arg) {
        if (c == '"' || c == '\\') line += '\\';
        line += c;
      }
      line += '"';
    }
    (void)str_safecopy2(buf, size, line.c_str());
    return 0;
  });
}

vec_u32* os_pid_find_by_exe(const char* path) {
  char exe[4096];
  if (path == nullptr || os_which(path, exe, sizeof(exe)) != 0) return nullptr;
  struct stat want {};
  if (stat(exe, &want) != 0) return nullptr;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/"), closedir);
  if (!dir) return nullptr;
  vec_u32* v = vec_u32_new(16);
  if (v == nullptr) return nullptr;
  while (const dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '\0' || std::strspn(e->d_name, "0123456789") != std::strlen(e->d_name)) {
      continue;
    }
    char link[300];
    (void)snprintf(link, sizeof(link), "/proc/%s/exe", e->d_name);
    c_text target(realpath(link, nullptr), free);
    struct stat st {};
    if (!target || stat(target.get(), &st) != 0) continue;
    if (st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    if (vec_u32_push(v, static_cast<uint32_t>(std::strtoul(e->d_name, nullptr, 10))) != 0) {
      vec_u32_free(v);
      return nullptr;
    }
  }
  return v;
}

int os_which(const char* program, char* buf, size_t size) {
  if (program == nullptr || buf == nullptr || size == 0) return -1;
  if (program[0] == '/') return real_into(program, buf, size);
  const char* env = getenv("PATH");
  std::string_view paths(env != nullptr ? env : "");
  while (!paths.empty()) {
    const size_t colon = paths.find(':');
    const std::string_view dir = paths.substr(0, colon);
    paths.remove_prefix(colon == std::string_view::npos ? paths.size() : colon + 1);
    char cand[4096];
    const int n = snprintf(cand, sizeof(cand), "%.*s%s%s%s", static_cast<int>(dir.size()),
                           dir.data(), "/", program, "");
    if (n < 0 || static_cast<size_t>(n) >= sizeof(cand)) continue;
    if (access(cand, X_OK) == 0) return real_into(cand, buf, size);
  }
  str_safecopy2(buf, size, program);
  return -1;
}

int os_cmd_resolve(const char* command, char* buf, size_t size) {
  if (command == nullptr || buf == nullptr || size == 0) return -1;
  char line[4096];
  (void)str_safecopy2(line, sizeof(line), command);
  std::string_view all(line);
  // The first word: up to the closing double quote when it begins with one, else the first space.
  size_t end = all.find(all[0] == '"' ? '"' : ' ', all[0] == '"' ? 1 : 0);
  if (all[0] == '"' && end != std::string_view::npos) end++;
  const std::string_view word = all.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : all.substr(end);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view bare = word;
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (!bare.empty() && bare.front() == '/') return str_safecopy(buf, size, command) == 0 ? 0 : -1;
  char prog[4096];
  (void)snprintf(prog, sizeof(prog), "%.*s", static_cast<int>(bare.size()), bare.data());
  char real[4096];
  if (os_which(prog, real, sizeof(real)) != 0) return -1;
  char quoted[4096];
  (void)str_dquote(real, quoted, sizeof(quoted));
  if (rest.empty()) return str_safecopy(buf, size, quoted) == 0 ? 0 : -1;
  const int n = snprintf(buf, size, "%s %.*s", quoted, static_cast<int>(rest.size()), rest.data());
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}
