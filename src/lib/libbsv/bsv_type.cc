// The table of record types and their layouts.
#include "libbsv/bsv_type.h"

#include "liblog/liblog.h"

namespace {

struct bsv_type_row {
  int type;
  int endian;
  const char* desc;
};

constexpr bsv_type_row kTypes[] = {
    {BSV_TYPE_LOG, 0, BSV_DESC_LOG},         {BSV_TYPE_LOG_BE, 1, BSV_DESC_LOG},
    {BSV_TYPE_LOG_CPU, 0, BSV_DESC_LOG_CPU}, {BSV_TYPE_NET, 0, BSV_DESC_NET},
    {BSV_TYPE_NET_BE, 1, BSV_DESC_NET},
};

}  // namespace

bsv_value_info* bsv_type_open_value(int type) {
  for (const auto& row : kTypes) {
    if (row.type == type) return bsv_value_init(row.desc, row.endian);
  }
  LOGE("bsv", "type=%d error: not found\n", type);
  return nullptr;
}

int bsv_type_get_os_endian(int type) {
  switch (type) {
    case BSV_TYPE_LOG:
    case BSV_TYPE_LOG_CPU:
      return 0;
    case BSV_TYPE_LOG_BE:
      return 1;
    default:
      LOGE("bsv", "type=%d error: not found\n", type);
      return 0;
  }
}
