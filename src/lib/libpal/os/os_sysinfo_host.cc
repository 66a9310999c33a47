// Host facts: the uname text, distribution and architecture, boot time and the kernel's boot id,
// domain name, the first active IPv4 address and the hardware addresses of the network interfaces.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/vec_typed.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/internal/os_sysinfo_internal.h"
#include "libpal/os/os_host.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/os/os_util.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

// Filled once; two threads filling at the same time write the same text.
char g_arch[16];
std::atomic<bool> g_arch_set{false};
char g_release[64];
std::atomic<bool> g_release_set{false};

constexpr uint64_t kMacFloor = 0xFFFFFF;

// The quoted value of key in "key=value" lines, or "".
std::string lsb_value(const char* text, const char* key) {
  for (const char* line = text; line != nullptr && *line != '\0';) {
    const char* eol = strchr(line, '\n');
    std::string l(line, eol != nullptr ? static_cast<size_t>(eol - line) : strlen(line));
    line = eol != nullptr ? eol + 1 : nullptr;
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    char k[256], v[256];
    (void)str_safecopy2(k, sizeof(k), l.substr(0, eq).c_str());
    (void)str_safecopy2(v, sizeof(v), l.substr(eq + 1).c_str());
    if (strcmp(str_trim(k), key) != 0) continue;
    (void)str_trim(v);
    return str_trim_quote(v);
  }
  return "";
}

const char* family_name(int family) {
  switch (family) {
    case AF_PACKET:
      return "AF_PACKET";
    case AF_INET:
      return "AF_INET";
    case AF_INET6:
      return "AF_INET6";
    default:
      return "???";
  }
}

socklen_t addr_len(int family) {
  return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

int os_get_info(char* buf, size_t size) {
  struct utsname u {};
  if (uname(&u) != 0) {
    LOG_AT(LV_DBG | LOG_F_ERRNO, "pal", "uname error: ");
    return -1;
  }
  (void)str_sprintf_s2(buf, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version,
                       u.machine, "");
  return 0;
}

const char* os_get_release() {
  if (g_release_set.load(std::memory_order_acquire)) return g_release;
  const bool ok = pl_border_void([] {
    std::string desc;
    if (qv::heap_ptr<char> lsb{os_file_read_text("/etc/lsb-release")}) {
      desc = lsb_value(lsb.get(), "DISTRIB_DESCRIPTION");
    }
    if (desc.empty()) {
      if (qv::heap_ptr<char> rh{os_file_read_text("/etc/redhat-release")})
        desc = str_trim(rh.get());
    }
    if (desc.empty()) desc = "unkown linux";
    (void)str_safecopy2(g_release, sizeof(g_release), desc.c_str());
  });
  if (!ok) return "unkown linux";  // no memory: not kept
  g_release_set.store(true, std::memory_order_release);
  return g_release;
}

const char* os_get_arch() {
  if (g_arch_set.load(std::memory_order_acquire)) return g_arch;
  struct utsname u {};
  if (uname(&u) != 0) {
    LOG_AT(LV_DBG | LOG_F_ERRNO, "pal", "uname error: ");
    return "unkown";
  }
  const bool x86 = strlen(u.machine) == 4 && u.machine[0] == 'i' && u.machine[3] == '6';
  (void)str_safecopy2(g_arch, sizeof(g_arch), x86 ? "x86" : u.machine);
  g_arch_set.store(true, std::memory_order_release);
  return g_arch;
}

uint64_t os_boot_time() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(os_time_sec() - si.uptime);
}

int os_boot_id_parse(const char* text, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  out[0] = '\0';
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  char id[33];
  if (text == nullptr || size < sizeof id) return -1;
  size_t n = 0;
  const char* p = text;
  for (size_t g = 0; g < sizeof kGroups / sizeof kGroups[0]; g++) {
    if (g > 0 && *p++ != '-') return -1;
    for (int i = 0; i < kGroups[g]; i++, p++) {
      const int c = static_cast<unsigned char>(*p);
      if (isxdigit(c) == 0) return -1;
      id[n++] = static_cast<char>(tolower(c));
    }
  }
  if (*p == '\n') p++;
  if (*p != '\0') return -1;
  id[n] = '\0';
  memcpy(out, id, sizeof id);
  return 0;
}

int os_boot_id(char* out, size_t size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  char text[64] = {};
  const qv::unique_file f(fopen(os_sysinfo_proc_path("/proc/sys/kernel/random/boot_id"), "re"));
  if (!f || fgets(text, sizeof text, f.get()) == nullptr) return -1;
  return os_boot_id_parse(text, out, size);
}

char* os_get_domain_name(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  struct utsname u {};
  const bool have =
      uname(&u) == 0 && u.domainname[0] != '\0' && strcmp(u.domainname, "(none)") != 0;
  (void)str_safecopy2(buf, size, have ? u.domainname : "none");
  return buf;
}

int os_adapter_get_active_ip(char* buf, size_t size) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "getifaddrs error: ");
    return -1;
  }
  int ret = -1;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    const int rc =
        getnameinfo(a->ifa_addr, addr_len(family), host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      LOGE("pal", "getnameinfo() failed: %s\n", gai_strerror(rc));
      continue;
    }
    in_addr probe{};
    if (strcmp(host, "127.0.0.1") == 0 || inet_pton(AF_INET, host, &probe) != 1) continue;
    ret = str_safecopy(buf, size, host) == 0 ? 0 : -1;
    break;
  }
  freeifaddrs(list);
  return ret;
}

int os_adapter_show() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "getifaddrs error: ");
    return -1;
  }
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    printf("%-8s %s (%d)\n", a->ifa_name, family_name(family), family);
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    const int rc =
        getnameinfo(a->ifa_addr, addr_len(family), host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      LOGE("pal", "getnameinfo() failed: %s\n", gai_strerror(rc));
      continue;
    }
    printf("\t\taddress: <%s>\n", host);
  }
  freeifaddrs(list);
  return 0;
}

int mac_cstr_to_bytes(const char* text, uint8_t* out) {
  if (text == nullptr || out == nullptr) return 0;
  unsigned b[6] = {};
  const int n =
      sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(b[i]);
  return n < 0 ? 0 : n;
}

uint64_t mac_bytes_to_u64(const uint8_t* bytes, size_t len) {
  if (bytes == nullptr || len < 6 || len > 8) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) v = (v << 8) | bytes[i];
  return v;
}

vec_u64* os_mac_get_all() {
  char dir_path[4096];
  (void)str_sprintf_s2(dir_path, sizeof(dir_path), "%s/class/net", os_sysinfo_sys_root());
  DIR* d = opendir(dir_path);
  if (d == nullptr) return nullptr;
  vec_u64* list = vec_u64_new(0);
  while (list != nullptr) {
    dirent* e = readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    char path[4096];
    if (str_sprintf_s2(path, sizeof(path), "%s/%s/address", dir_path, e->d_name) < 0) continue;
    const qv::unique_file file(fopen(path, "re"));
    if (!file) continue;
    char line[64] = {};
    if (fgets(line, sizeof(line), file.get()) == nullptr) continue;
    uint8_t mac[6];
    (void)mac_cstr_to_bytes(line, mac);
    const uint64_t v = mac_bytes_to_u64(mac, sizeof(mac));
    if (v > kMacFloor && vec_u64_push(list, v) != 0) {
      vec_u64_free(list);
      list = nullptr;
    }
  }
  closedir(d);
  return list;
}

vec_u64* os_mac_get_all2() {
  qv::unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return nullptr;
  ifreq reqs[16];
  ifconf ifc{};
  ifc.ifc_len = sizeof(reqs);
  ifc.ifc_req = reqs;
  if (ioctl(s.get(), SIOCGIFCONF, &ifc) != 0) {
    LOG_AT(LV_VERB | LOG_F_ERRNO, "pal", "ioctl: SIOCGIFCONF error: ");
    return nullptr;
  }
  const int count = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
  if (count <= 0) return nullptr;
  LOGV("pal", "interface num is intrface=%d\n", count);
  vec_u64* list = vec_u64_new(0);
  if (list == nullptr) return nullptr;
  for (int i = count - 1; i >= 0; --i) {
    ifreq r = reqs[i];
    LOGV("pal", "net device %s\n", r.ifr_name);
    if (ioctl(s.get(), SIOCGIFFLAGS, &r) != 0) {
      LOG_AT(LV_VERB | LOG_F_ERRNO, "pal", "ioctl %s SIOCGIFFLAGS error: ", r.ifr_name);
      continue;
    }
    if ((r.ifr_flags & IFF_UP) == 0) {
      LOGV("pal", "interface status is DOWN\n");
      continue;
    }
    LOGV("pal", "interface status is UP\n");
    if (ioctl(s.get(), SIOCGIFADDR, &r) != 0) {
      LOG_AT(LV_VERB | LOG_F_ERRNO, "pal", "ioctl %s SIOCGIFADDR error: ", r.ifr_name);
    } else {
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&r.ifr_addr)->sin_addr, ip, sizeof(ip));
      LOGV("pal", "ip=%s\n", ip);
    }
    if (ioctl(s.get(), SIOCGIFHWADDR, &r) != 0) {
      LOG_AT(LV_VERB | LOG_F_ERRNO, "pal", "ioctl %s SIOCGIFHWADDR error: ", r.ifr_name);
      continue;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(r.ifr_hwaddr.sa_data);
    LOGV("pal", "%02x:%02x:%02x:%02x:%02x:%02x\n", b[0], b[1], b[2], b[3], b[4], b[5]);
    const uint64_t v = mac_bytes_to_u64(b, 6);
    if (v > kMacFloor && vec_u64_push(list, v) != 0) {
      vec_u64_free(list);
      return nullptr;
    }
  }
  return list;
}
