// The process identity: operating system and architecture codes, machine id, boot and start
// times.
#include "libpal/os/os_identity.h"

#include "libpal/env/clock.h"
#include "libpal/os/os_host.h"
#include "libpal/os/os_sysinfo.h"

namespace {

#if defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr const char* kArchName = "powerpc64le";
constexpr int32_t kArchCode = 42;
#elif defined(__x86_64__)
constexpr const char* kArchName = "x64";
constexpr int32_t kArchCode = 2;
#elif defined(__aarch64__)
constexpr const char* kArchName = "arm64";
constexpr int32_t kArchCode = 10;
#elif defined(__s390x__)
constexpr const char* kArchName = "s390x";
constexpr int32_t kArchCode = 27;
#elif defined(__i386__)
constexpr const char* kArchName = "x86";
constexpr int32_t kArchCode = 1;
#else
constexpr const char* kArchName = "unknown";
constexpr int32_t kArchCode = 0;
#endif

constexpr int32_t kOsCodeLinux = 2;

}  // namespace

pl_identity g_pl_identity;

void pl_init_identity(pl_identity* id) {
  id->os_name = "linux";
  id->arch_name = kArchName;
  id->os_code = kOsCodeLinux;
  id->arch_code = kArchCode;
  id->machine_id = os_mac_id();
  id->boot_time = static_cast<int64_t>(os_boot_time());
  id->start_time_wall = os_time_sec();
  id->start_time_ms = os_clock_ms();
  __atomic_store_n(&id->platform_started, 1, __ATOMIC_RELEASE);
}
