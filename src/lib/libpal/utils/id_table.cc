// Id tables (integer id -> name, function or driver record) and two small utilities.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libpal/utils/id_table.h"

namespace {
// The text of a missed lookup, overwritten by the next miss. One per thread, so that two threads
// that miss at once do not write into each other's text.
thread_local char g_unknown_id[32];
}  // namespace

void pl_id_sort(pl_id_value* table, size_t count) {
  std::sort(table, table + count,
            [](const pl_id_value& a, const pl_id_value& b) { return a.id < b.id; });
}

const void* pl_id_find(int32_t id, const pl_id_value* table, size_t count, int sorted) {
  if (id >= 0 && static_cast<size_t>(id) < count && table[id].id == id) return table[id].value;
  const pl_id_value* end = table + count;
  const pl_id_value* hit = end;
  if (sorted) {
    hit =
        std::lower_bound(table, end, id, [](const pl_id_value& e, int32_t v) { return e.id < v; });
    if (hit != end && hit->id != id) hit = end;
  } else {
    hit = std::find_if(table, end, [id](const pl_id_value& e) { return e.id == id; });
  }
  if (hit != end) return hit->value;
  std::snprintf(g_unknown_id, sizeof(g_unknown_id), "unkown(%d)", id);
  return g_unknown_id;
}

const void* pl_id_to_value(int32_t id, const pl_id_value* table, size_t count) {
  return pl_id_find(id, table, count, 0);
}

const void* pl_id_to_value_sorted(int32_t id, const pl_id_value* table, size_t count) {
  return pl_id_find(id, table, count, 1);
}

int pl_id_set_value(int32_t id, pl_id_value* table, size_t count, const void* value) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i].id == id) {
      table[i].value = value;
      return 0;
    }
  }
  return -1;
}

int32_t pl_value_to_id(const char* text, const pl_id_value* table, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const auto* v = static_cast<const char*>(table[i].value);
    if (v != nullptr && text != nullptr && std::strcmp(v, text) == 0) return table[i].id;
  }
  return -1;
}

int pl_log2(uint32_t x) {
  int n = 0;
  while (x > 1) {
    x >>= 1;
    ++n;
  }
  return n;
}

int pl_log2_64(uint64_t x) {
  int n = 0;
  while (x > 1) {
    x >>= 1;
    ++n;
  }
  return n;
}

void* pl_noop(void* p) {
  return p;
}
