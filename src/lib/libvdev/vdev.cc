// The device map, its loading from the description file and the probe hook that makes the
// devices visible to the OS file layer.
#include "libpal/env/pl_mutex.h"
#include "libvdev/vdev.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "jsonfilter/json_path.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_drv.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_url.h"
#include "libvdev/internal/vdev_internal.h"

namespace {

constexpr size_t kNameSize = 4096;

// The map: cleaned name -> device (kept sorted for binary search). Written only by vdev_init
// and vdev_exit; the lock keeps a probe on another thread from seeing it half built or freed.
qv::shared_mutex g_lock;
str_map* g_map GUARDED_BY(g_lock) = nullptr;

const os_file_ops* const kKinds[] = {&vdev_file_ops, &vdev_zero_ops, &vdev_random_ops,
                                     &vdev_bad_zero_ops};

const os_file_probe kProbe = {"vdev", vdev_probe};

const os_file_ops* kind_of(const std::string& type) {
  for (const os_file_ops* k : kKinds) {
    if (type == k->name) return k;
  }
  return nullptr;
}

void free_map(str_map* m) {
  if (m == nullptr) return;
  for (int64_t i = 0; i < m->top; i++) {
    std::unique_ptr<vdev_device> owner(static_cast<vdev_device*>(str_map_get_val(m, i)));
  }
  str_map_free(m);
}

// The description as text: only a regular file is read (a FIFO or a device could block the
// start or never end).
bool read_description(const char* path, std::string* text) {
  qv::unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  char buf[65536];
  while (true) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
  }
}

// One query of the description: found (the value in *out, logged at verbose level) or not.
class description {
 public:
  explicit description(json_filter* f) : f_(f) {}
  bool get(const std::string& key, std::string* out) {
    const char* v = json_filter_get(f_, key.c_str());
    if (v == nullptr) return false;
    *out = v;
    LOGV(VDEV_TAG, "%s=[%s]\n", key.c_str(), v);
    return true;
  }

 private:
  json_filter* f_;
};

std::string key_of(int n, const char* field) {
  return "$.dev[" + std::to_string(n) + "]." + field;
}

enum class step { stored, skipped, stop };

// Reads device n into dev; its cleaned name into name.
step read_device(description& desc, str_map* map, int n, std::string* name, vdev_device* dev) {
  std::string raw;
  if (!desc.get(key_of(n, "name"), &raw)) return step::stop;
  char clean[kNameSize];
  if (path_clean_copy(raw.c_str(), clean, sizeof clean) == nullptr || clean[0] == '\0') {
    LOGE(VDEV_TAG, "add [%s] error: Invalid name\n", raw.c_str());
    return step::stop;
  }
  *name = clean;
  if (str_map_get(map, clean) != nullptr) {
    LOGE(VDEV_TAG, "add [%s] error: name exists\n", clean);
    return step::stop;
  }
  std::string type;
  const std::string type_key = key_of(n, "type");
  if (!desc.get(type_key, &type)) {
    LOGE(VDEV_TAG, "get [%s] error: Cannot be null\n", type_key.c_str());
    return step::stop;
  }
  dev->ops = kind_of(type);
  if (dev->ops == nullptr) {
    LOGE(VDEV_TAG, "get [%s] error: Invalid type\n", type_key.c_str());
    return step::stop;
  }
  if (dev->ops == &vdev_file_ops) {
    const uint64_t h = os_local_file_init(clean, OS_PF_RO);
    const int64_t size = h != 0 ? os_local_file_size(h) : -1;
    if (size < 0) {
      LOGE(VDEV_TAG, "open [%s] error:%s\n", clean, std::strerror(errno));
      if (h != 0) (void)os_local_file_exit(h);
      return step::skipped;
    }
    (void)os_local_file_exit(h);
    dev->size = size;
  } else {
    std::string size;
    const std::string size_key = key_of(n, "size");
    if (!desc.get(size_key, &size)) {
      LOGE(VDEV_TAG, "get [%s] error: Cannot be null\n", size_key.c_str());
      return step::stop;
    }
    const uint64_t bytes = str_parse_size(size.c_str());
    if (bytes == 0 || bytes > static_cast<uint64_t>(INT64_MAX)) {
      LOGE(VDEV_TAG, "get [%s] error: size = 0\n", size_key.c_str());
      return step::stop;
    }
    dev->size = static_cast<int64_t>(bytes);
  }
  std::string text;
  const std::string sb_key = key_of(n, "sector_bytes");
  if (desc.get(sb_key, &text)) {
    // Only the sector sizes disks have: any other value (0 among them) would make the sector
    // arithmetic of reads meaningless, so the device is left out.
    const int32_t sb = str_atoi(text.c_str());
    if (sb != 512 && sb != 1024 && sb != 2048 && sb != 4096) {
      LOGE(VDEV_TAG, "name=[%s] sector_bytes=[%s] error: not 512, 1024, 2048 or 4096\n", clean,
           text.c_str());
      return step::skipped;
    }
    dev->sector_bytes = static_cast<uint32_t>(sb);
  } else {
    LOGD(VDEV_TAG, "get [%s] failed\n", sb_key.c_str());
  }
  if (desc.get(key_of(n, "info"), &text)) {
    (void)str_safecopy2(dev->info, sizeof dev->info, text.c_str());
  }
  if (dev->ops == &vdev_bad_zero_ops) {
    for (int r = 0;; r++) {
      if (!desc.get(key_of(n, "bad_sector_ranges[") + std::to_string(r) + "]", &text)) break;
      long first = 0;
      int count = 0;
      char end = 0;
      if (std::sscanf(text.c_str(), "%li-%d%c", &first, &count, &end) != 2 || first < 0 ||
          count <= 0) {
        LOGE(VDEV_TAG, "name=[%s] bad sector range [%s] skipped\n", clean, text.c_str());
        continue;
      }
      LOGV(VDEV_TAG, "%li-%d!!\n", first, count);
      dev->ranges.push_back(vdev_range{first, count});
    }
  } else if (dev->ops == &vdev_file_ops && desc.get(key_of(n, "args"), &text)) {
    dev->has_delay = true;
    dev->delay_max = url_get_query_int(text.c_str(), "read_random_delay_max_second", 0);
    LOGI(VDEV_TAG, "name=%s read_random_delay_max_second=%d\n", clean, dev->delay_max);
  }
  return step::stored;
}

void load(const char* path, str_map* map) {
  std::string text;
  if (!read_description(path, &text)) {
    LOGE(VDEV_TAG, "open [%s] error\n", path);
    return;
  }
  json_filter* f = json_filter_open_string(text.c_str());
  if (f == nullptr) return;
  description desc(f);
  std::string ver;
  if (desc.get("$.ver", &ver)) LOGI(VDEV_TAG, ".ver=[%s]\n", ver.c_str());
  for (int n = 0;; n++) {
    std::string name;
    auto dev = std::make_unique<vdev_device>();
    const step s = read_device(desc, map, n, &name, dev.get());
    if (s == step::stop) break;
    if (s == step::skipped) continue;
    const vdev_device* d = dev.get();
    if (str_map_add(map, name.c_str(), dev.get()) != 0) break;
    (void)dev.release();
    LOGI(VDEV_TAG, "name=[%s] vi.size=%lld\n", name.c_str(), static_cast<long long>(d->size));
    LOGI(VDEV_TAG, "vi.sector_bytes=%lld\n", static_cast<long long>(d->sector_bytes));
  }
  json_filter_close(f);
  LOGI(VDEV_TAG, "<==\n");
}

}  // namespace

int vdev_init(const char* path) {
  LOGI(VDEV_TAG, "%s\n", path != nullptr ? path : "");
  vdev_exit();
  str_map* map = str_map_new(STR_MAP_F_KEY_COPY | STR_MAP_F_SORTED);
  if (map == nullptr) return 0;
  const bool ok = pl_border_void([&] {
    if (path != nullptr) load(path, map);
  });
  if (!ok) LOGE(VDEV_TAG, "load [%s] error: out of memory\n", path);
  {
    const qv::write_lock g(g_lock);
    g_map = map;
  }
  static const bool registered = os_file_add_probe(&kProbe) == 0;
  if (!registered) LOGE(VDEV_TAG, "add probe [%s] error\n", kProbe.name);
  return 0;
}

void vdev_exit() {
  str_map* old = nullptr;
  {
    const qv::write_lock g(g_lock);
    old = g_map;
    g_map = nullptr;
  }
  if (old == nullptr) return;
  free_map(old);
  LOGI(VDEV_TAG, "==>\n");
}

vdev_device* vdev_lookup(const char* name) {
  if (name == nullptr) return nullptr;
  char clean[kNameSize];
  if (path_clean_copy(name, clean, sizeof clean) == nullptr) return nullptr;
  const qv::read_lock g(g_lock);
  if (g_map == nullptr || g_map->top == 0) return nullptr;
  return static_cast<vdev_device*>(str_map_get(g_map, clean));
}

const char* vdev_get_name(int index) {
  const qv::read_lock g(g_lock);
  return str_map_get_key(g_map, index);
}

const os_file_ops* vdev_probe(const char* name) {
  const vdev_device* d = vdev_lookup(name);
  return d != nullptr ? d->ops : nullptr;
}
