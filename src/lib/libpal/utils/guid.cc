// GUIDs from the kernel's random source. Identifiers of RAID sets and names of probe files are
// built from them, so two GUIDs made in the same second must differ: the bytes come from
// getrandom, never from a generator reseeded with the time.
#include "libpal/utils/guid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/utils/random.h"

void guid_get_buf(void* buf, size_t len) {
  PL_ASSERT_T("pal", len == 16, "len==16");
  auto* p = static_cast<uint8_t*>(buf);
  if (pl_random_fill(p, len) == 0) return;
  // Without a kernel source (a very old kernel), fall back to the system generator, unseeded
  // here so that other users' sequences are not restarted.
  LOGW("pal", "getrandom failed, guid from the pseudo-random generator\n");
  for (int k = 0; k < 4; ++k) {
    uint32_t w = random_u32();
    std::memcpy(p + 4 * k, &w, 4);
  }
}

char* guid_fmt_str(const pl_guid* guid, char* buf, size_t len) {
  PL_ASSERT_T("pal", len >= PL_GUID_MAX_STR, "len>=PL_GUID_MAX_STR");
  std::snprintf(buf, len, "{%08X-%04X-%04X-%04X-%04X%04X%04X}", guid->data1, guid->data2[0],
                guid->data2[1], guid->data2[2], guid->data2[3], guid->data2[4], guid->data2[5]);
  return buf;
}

char* guid_get_str(char* buf, size_t len) {
  pl_guid g;
  guid_get_buf(&g, sizeof g);
  return guid_fmt_str(&g, buf, len);
}
