// Building, enciphering and checking network packets of binary records.
#include "libbsv/bsv_net.h"

#include <sys/utsname.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#include "libbsv/bsv_app.h"
#include "libbsv/bsv_type.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_host.h"
#include "libpal/os/os_identity.h"
#include "libpal/utils/rc4.h"

namespace {

constexpr const char* kTag = "bsv";

std::atomic<bool> g_crypt{false};

qv::mutex g_key_mu;
std::array<uint8_t, BSV_NET_KEY_SIZE> g_key GUARDED_BY(g_key_mu){};
bool g_key_set GUARDED_BY(g_key_mu) = false;

std::atomic<uint32_t> g_ver_id{0};
std::atomic<uint16_t> g_app_id{0};

// Host facts read once: the machine id and the domain name.
struct host_facts {
  uint64_t sid = 0;
  char hostname[128] = "none";
};

const host_facts& host() {
  static const host_facts facts = [] {
    host_facts f;
    f.sid = os_mac_id();
    struct utsname u {};
    if (uname(&u) == 0 && u.domainname[0] != '\0' && std::strcmp(u.domainname, "(none)") != 0) {
      std::strncpy(f.hostname, u.domainname, sizeof(f.hostname) - 1);
    }
    return f;
  }();
  return facts;
}

// Multi-byte fields of packets written by this system are little-endian.
constexpr int kSwapLe = std::endian::native == std::endian::big ? 1 : 0;

}  // namespace

void bsv_net_set_app(const char* app_name, uint32_t ver_num) {
  g_app_id.store(static_cast<uint16_t>(bsv_app_id(app_name)), std::memory_order_relaxed);
  g_ver_id.store(ver_num, std::memory_order_relaxed);
}

void bsv_net_get_ident(bsv_net_ident* out) {
  const host_facts& h = host();
  out->sid = h.sid;
  out->bid = static_cast<uint64_t>(g_pl_identity.boot_time);
  out->stime = static_cast<uint64_t>(g_pl_identity.start_time_wall);
  out->ver_id = g_ver_id.load(std::memory_order_relaxed);
  out->app_id = g_app_id.load(std::memory_order_relaxed);
  out->os_id = static_cast<uint8_t>(g_pl_identity.os_code);
  out->arch_id = static_cast<uint8_t>(g_pl_identity.arch_code);
  std::memcpy(out->hostname, h.hostname, sizeof(out->hostname));
}

void bsv_net_header_init(uint8_t* pkt, int type) {
  pkt[0] = 'b';
  pkt[1] = 's';
  pkt[2] = 'v';
  pkt[3] =
      g_crypt.load(std::memory_order_acquire) ? (BSV_NET_F_CRC | BSV_NET_F_CRYPT) : BSV_NET_F_CRC;
  mem_set_u16(kSwapLe, pkt, 4, 0);
  mem_set_u16(kSwapLe, pkt, 6, static_cast<uint16_t>(type));
}

int bsv_net_build(uint8_t* pkt, int data_type, const void* rec, size_t len) {
  if (pkt == nullptr || rec == nullptr || len == 0) return -1;
  bsv_net_header_init(pkt, BSV_TYPE_NET);
  bsv_net_ident id{};
  bsv_net_get_ident(&id);
  mem_set_u64(kSwapLe, pkt, 8, id.sid);
  mem_set_u64(kSwapLe, pkt, 16, id.bid);
  mem_set_u64(kSwapLe, pkt, 24, id.stime);
  mem_set_u32(kSwapLe, pkt, 32, id.ver_id);
  mem_set_u16(kSwapLe, pkt, 36, id.app_id);
  pkt[38] = id.os_id;
  pkt[39] = id.arch_id;
  mem_set_u16(kSwapLe, pkt, 40, static_cast<uint16_t>(data_type == 0 ? BSV_TYPE_LOG : data_type));
  const mem_range parts[2] = {{id.hostname, std::strlen(id.hostname) + 1}, {rec, len}};
  const int64_t packed = mem_add_bufs_cut(pkt + BSV_NET_DATA_OFF, BSV_NET_PACK_MAX, parts, 2);
  if (packed <= 0) return -1;
  return bsv_net_finish(pkt, BSV_NET_DATA_OFF + static_cast<int>(packed));
}

int bsv_net_finish(uint8_t* pkt, int n) {
  if (pkt == nullptr || n < BSV_NET_HDR_SIZE) return -1;
  int total = n;
  if (pkt[3] & BSV_NET_F_CRC) {
    if (n > BSV_NET_MAX - 1) return -1;
    total = n + 1;
    mem_set_u16(kSwapLe, pkt, 4, static_cast<uint16_t>(total));
    pkt[n] = hash_crc8(pkt + 3, static_cast<size_t>(n - 3), 0);
  } else {
    if (n > BSV_NET_MAX) return -1;
    mem_set_u16(kSwapLe, pkt, 4, static_cast<uint16_t>(total));
  }
  if ((pkt[3] & BSV_NET_F_CRYPT) && bsv_net_crypt(pkt, static_cast<size_t>(total)) != 0) return -1;
  return total;
}

int bsv_net_crypt(uint8_t* pkt, size_t len) {
  if (pkt == nullptr || len < 5) return -1;
  std::array<uint8_t, BSV_NET_KEY_SIZE> key{};
  {
    const qv::lock lk(g_key_mu);
    if (!g_key_set) return -1;
    key = g_key;
  }
  pl_rc4_ctx rc4;
  pl_rc4_init(&rc4, key.data(), key.size());
  pl_rc4_crypt(&rc4, pkt + 4, pkt + 4, len - 4);
  pl_wipe(key.data(), key.size());
  pl_wipe(&rc4, sizeof(rc4));
  return 0;
}

int bsv_net_set_key(const void* key, size_t len) {
  const qv::lock lk(g_key_mu);
  if (key == nullptr) {
    pl_wipe(g_key.data(), g_key.size());
    g_key_set = false;
    return 0;
  }
  if (len != BSV_NET_KEY_SIZE) return -1;
  std::memcpy(g_key.data(), key, len);
  g_key_set = true;
  return 0;
}

int bsv_net_set_crypt(int on) {
  if (on == 0) return 0;
  {
    const qv::lock lk(g_key_mu);
    if (!g_key_set) return -1;
  }
  g_crypt.store(true, std::memory_order_release);
  return 0;
}

int bsv_net_get_crypt() {
  return g_crypt.load(std::memory_order_acquire) ? 1 : 0;
}

int bsv_parse_net_type(uint8_t* pkt, size_t len) {
  const int l = static_cast<int>(len > 0x7FFFFFFF ? 0x7FFFFFFF : len);
  if (pkt == nullptr || len < 16) {
    LOGD(kTag, "len=%d error: len<16 \n", l);
    return -1;
  }
  if (pkt[0] != 'b' || pkt[1] != 's' || pkt[2] != 'v') {
    LOGD(kTag, "magic 0x%x-0x%x-0x%x error\n", pkt[0], pkt[1], pkt[2]);
    return -1;
  }
  if (pkt[3] >= 16) {
    LOGD(kTag, "ver=%d not supportd\n", pkt[3] >> 4);
    return -1;
  }
  if ((pkt[3] & BSV_NET_F_CRYPT) && bsv_net_crypt(pkt, len) != 0) {
    LOGD(kTag, "crypt key not set\n");
    return -1;
  }
  if ((pkt[3] & BSV_NET_F_CRC) && hash_crc8(pkt + 3, len - 4, 0) != pkt[len - 1]) {
    LOGD(kTag, "crc check failed\n");
    return -1;
  }
  const int swap = ((pkt[3] & BSV_NET_F_BIG) != 0) != (std::endian::native == std::endian::big);
  const int endian = pkt[3] & BSV_NET_F_BIG;
  const uint16_t dlen = mem_get_u16(swap, pkt, 4);
  if (dlen != len) {
    LOGD(kTag, "len=%d dlen=%d endian=%d error: len!=dlen\n", l, dlen, endian);
    return -1;
  }
  return mem_get_u16(swap, pkt, 6);
}
