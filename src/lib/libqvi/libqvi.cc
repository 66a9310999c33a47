// The project open, the back-end tables, the project writer and the lexical checks that keep a
// confined caller's project inside its own directory.
#include "libqvi/libqvi.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_file_full.h"
#include "libpal/os/os_file_owner.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe_quote.h"
#include "libpal/string/str_url.h"
#include "libqvi/fcache.h"
#include "libqvi/internal/qvi_priv.h"
#include "libraid/raid.h"

namespace {

// A project file is a few lines; anything larger is not one.
constexpr int64_t kMaxProject = 1 << 20;
// Projects may name projects; a loop of them would recurse without end.
constexpr int kMaxDepth = 4;
thread_local int t_depth = 0;

// ---- the "cache_wfile" back end ----

libfcache_ctx* fc(void* h) { return static_cast<libfcache_ctx*>(h); }
const qvi_backend kCacheWfile = {
    .name = "cache_wfile",
    .close = [](void* h) { return libfcache_close(fc(h)); },
    .info = nullptr,
    .size = [](void* h) { return libfcache_size(fc(h)); },
    .sector_size = [](void* h) { return libfcache_sector_size(fc(h)); },
    .pread = [](void* h, void* b, size_t n, int64_t o) { return libfcache_pread(fc(h), b, n, o); },
    .pwrite = [](void* h, const void* b, size_t n,
                 int64_t o) { return libfcache_pwrite(fc(h), b, n, o); },
    .sync = [](void* h) { return libfcache_sync(fc(h)); },
};

// ---- the "raid" back end ----

// A RAID set with the caller its members open through: the opener's own, with, for a caller with
// path rules, every nested name kept beneath the project's directory. It lives as long as the set
// (a member may be reopened later).
struct qvi_raid {
  raid_ctx* r = nullptr;
  bd_caller orig{};
  bool confined = false;
  std::string dir;
  bd_caller wrap{};
  ~qvi_raid() {
    if (r != nullptr) (void)raid_close(r);
  }
};

// The project text of a write cache over raw_file.
std::string project_text(const char* path, const char* raw_file, const char* cache_path) {
  // cache_file is the cache's name alone when it lies beside the project.
  std::string cache = cache_path;
  const std::string p = path;
  const size_t ps = p.find_last_of('/');
  const size_t cs = cache.find_last_of('/');
  if (ps != std::string::npos && cs != std::string::npos &&
      p.compare(0, ps, cache, 0, cs) == 0 && ps == cs) {
    cache = cache.substr(cs + 1);
  }
  std::vector<char> raw_q(std::strlen(raw_file) + 3);
  std::vector<char> cache_q(cache.size() + 3);
  (void)str_dquote_conf(raw_file, raw_q.data(), raw_q.size());
  (void)str_dquote_conf(cache.c_str(), cache_q.data(), cache_q.size());
  return std::string("[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=") +
         raw_q.data() + "\ncache_file=" + cache_q.data() + "\n";
}

int raid_check(void* user, const char* path, uint32_t flags, int nested, pl_errp* errp) {
  auto* q = static_cast<qvi_raid*>(user);
  // Without the memory to compare the paths, the member is refused.
  const auto beneath = [&] {
    std::string name = path;
    if (url_is_plain_path(path)) name = name.substr(0, name.find('?'));
    return qv::qvi_beneath(q->dir, name);
  };
  if (nested && q->confined && !pl_border(false, beneath)) {
    ERRP_SET(errp, VERR_ACCESS_DENIED, "member [%s] lies outside the project's directory", path);
    return -1;
  }
  return q->orig.path_check != nullptr
             ? q->orig.path_check(q->orig.check_user, path, flags, nested, errp)
             : 0;
}
os_file* raid_file(void* user, const char* path, uint32_t flags, pl_errp* errp) {
  auto* q = static_cast<qvi_raid*>(user);
  return q->orig.open_file(q->orig.check_user, path, flags, errp);
}
int raid_hold_fds(void* user, uint64_t n, pl_errp* errp) {
  auto* q = static_cast<qvi_raid*>(user);
  return q->orig.hold_fds(q->orig.check_user, n, errp);
}

qvi_raid* rd(void* h) { return static_cast<qvi_raid*>(h); }
const qvi_backend kRaid = {
    .name = "raid",
    // The set's close answers its members' (a flush at the close of a host device).
    .close = [](void* h) {
      qvi_raid* q = rd(h);
      const int rc = raid_close(q->r);
      q->r = nullptr;
      delete q;
      return rc;
    },
    .info = [](void* h, char* buf, size_t size) { (void)raid_info_text(rd(h)->r, buf, size); },
    .size = [](void* h) { return raid_size(rd(h)->r); },
    .sector_size = [](void* h) { return static_cast<int>(raid_sector_size(rd(h)->r)); },
    .pread = [](void* h, void* b, size_t n, int64_t o) { return raid_pread(rd(h)->r, b, n, o); },
    .pwrite = [](void* h, const void* b, size_t n,
                 int64_t o) { return raid_pwrite(rd(h)->r, b, n, o); },
    .sync = [](void* h) { return raid_sync(rd(h)->r); },
};

// The project file's text through the opener (checked for reading, the confined open for a
// user with rules), parsed as ini.
conf_ptr load_project(const char* path, const bd_image_opener* opener, pl_errp* errp) {
  os_file* f = bd_image_file_open(const_cast<bd_image_opener*>(opener), path, OS_PF_RO, errp);
  if (f == nullptr) {
    LOGE(QVI_TAG, "conf_load [%s] failed\n", path);
    return nullptr;
  }
  qv::os_file_ptr own(f);
  const int64_t size = os_file_size(f);
  if (size < 0 || size > kMaxProject) {
    LOGE(QVI_TAG, "conf_load [%s] failed\n", path);
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] is not a project file", path);
    return nullptr;
  }
  std::string text(static_cast<size_t>(size), '\0');
  const int64_t r = os_file_pread_full(f, text.data(), text.size(), 0);
  if (r < 0) {
    const int eno = errno;
    LOGE(QVI_TAG, "conf_load [%s] failed\n", path);
    ERRP_SET(errp, os_verr_get(eno), "read %s failed [%s]", path, os_errno_msg(eno));
    return nullptr;
  }
  text.resize(static_cast<size_t>(r));
  conf_ptr h(conf_load_str(text.c_str(), 0));
  if (!h) {
    LOGE(QVI_TAG, "conf_load [%s] failed\n", path);
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] is not a project file", path);
  }
  return h;
}

void* open_project(const char* url, uint32_t flags, const bd_image_opener* opener, pl_errp* errp,
                   const char* path, const qvi_backend** be) {
  // Each level of nesting keeps little on the stack: its texts live on the heap.
  std::string path_buf(4096, '\0');
  if (url_get_path(url, path_buf.data(), path_buf.size()) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "no project path in the url");
    return nullptr;
  }
  const char* file = path_buf.c_str();
  conf_ptr conf = load_project(file, opener, errp);
  if (!conf) return nullptr;
  const std::string type = conf_get2(conf.get(), "base", "type", "");
  if (type == "cache_wfile") {
    const std::string raw = conf_get2(conf.get(), "cache_wfile", "raw_file", "");
    const std::string cache = conf_get2(conf.get(), "cache_wfile", "cache_file", "");
    conf.reset();
    const char* q = std::strchr(url, '?');
    libfcache_param p{};
    p.base = raw.c_str();
    p.path = path != nullptr ? path : url;
    p.cache = cache.c_str();
    p.proj_url = url;
    p.proj_query = q != nullptr ? q + 1 : "";
    p.flags = flags;
    p.max_size = url_get_query_size(url, "wcache_max_size", 0);
    p.wcache_read = url_get_query_int(url, "wcache_read", 0) != 0 ? 1 : 0;
    p.opener = opener;
    p.errp = errp;
    *be = &kCacheWfile;
    return libfcache_open(&p);
  }
  if (type == "raid_raw" || type == "raid_mdadm") {
    auto q = std::make_unique<qvi_raid>();
    const bd_caller* caller = nullptr;
    if (opener != nullptr && opener->has_caller) {
      q->orig = opener->caller;
      q->confined = q->orig.open_file != nullptr;
      if (!qv::qvi_project_dir(url, &q->dir)) q->dir.clear();
      q->wrap = bd_caller{q->orig.arg, q.get(), raid_check,
                          q->orig.open_file != nullptr ? raid_file : nullptr, q->orig.mem,
                          q->orig.hold_fds != nullptr ? raid_hold_fds : nullptr};
      caller = &q->wrap;
    }
    // The set copies what it keeps of the description: the configuration goes at once.
    q->r = raid_project_open(type.c_str(), conf.get(), file, flags, caller, errp);
    conf.reset();
    if (q->r == nullptr) return nullptr;
    *be = &kRaid;
    return q.release();
  }
  ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", type.c_str());
  return nullptr;
}

qvi_handle* open_imp(const char* url, uint32_t flags, void* arg, pl_errp* errp,
                     const char* path) {
  const auto* opener = static_cast<const bd_image_opener*>(arg);
  qvi_url copy;
  if (!copy.set(url)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url too long");
    return nullptr;
  }
  if (t_depth >= kMaxDepth) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "projects nested more than %d deep", kMaxDepth);
    return nullptr;
  }
  ++t_depth;
  struct depth_guard {
    ~depth_guard() { --t_depth; }
  } guard;
  const qvi_backend* be = &kCacheWfile;
  void* h = open_project(copy.get(), flags, opener, errp, path, &be);
  if (h == nullptr) return nullptr;
  auto* q = new (std::nothrow) qvi_handle{be, h};
  if (q == nullptr) {
    (void)be->close(h);
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
  }
  return q;
}

qvi_handle* qh(void* h) { return static_cast<qvi_handle*>(h); }

// Lexical form of a local path: "." and empty names dropped, ".." taking one name back.
std::vector<std::string> names_of(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string n = path.substr(i, j - i);
    if (n == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!n.empty() && n != ".") {
      out.push_back(n);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace

bool qv::qvi_project_dir(const char* proj_url, std::string* dir) {
  char file[4096];
  if (url_get_path(proj_url, file, sizeof file) != 0) return false;
  (void)path_clean(file);
  std::string f = file;
  const size_t slash = f.find_last_of('/');
  *dir = slash == std::string::npos ? std::string() : f.substr(0, slash + 1);
  return true;
}

bool qv::qvi_beneath(const std::string& dir, const std::string& name) {
  if (!url_is_plain_path(name.c_str()) || name.rfind("///", 0) == 0) return false;
  if (name.empty() || name[0] != '/' || dir.empty() || dir[0] != '/') return false;
  const std::vector<std::string> d = names_of(dir);
  const std::vector<std::string> n = names_of(name);
  if (n.size() <= d.size()) return false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] != n[i]) return false;
  }
  return true;
}

int qvi_write_project(const char* path, const char* raw_file, const char* cache_path,
                      const bd_image_opener* opener, pl_errp* errp) {
  for (const char* v : {raw_file, cache_path}) {
    if (std::strpbrk(v, "\r\n") != nullptr) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "a project value holds a line break");
      return -1;
    }
  }
  std::string text;
  if (!pl_border_void([&] { text = project_text(path, raw_file, cache_path); })) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  const uint32_t of = OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC;
  if (opener != nullptr && opener->has_caller && opener->caller.path_check != nullptr &&
      opener->caller.path_check(opener->caller.check_user, path, of, 1, errp) != 0) {
    return -1;
  }
  (void)os_mkdir_parent(path);
  os_file* f = bd_image_file_open(const_cast<bd_image_opener*>(opener), path, of, errp);
  if (f == nullptr) return -1;
  const int w = os_file_pwrit_full(f, text.data(), text.size(), 0);
  const int eno = errno;
  const bool closed = os_file_close(f);
  if (w != 0 || !closed) {
    ERRP_SET(errp, os_verr_get(eno), "write %s failed [%s]", path, os_errno_msg(eno));
    return -1;
  }
  return 0;
}

int qvi_create_wcache_proj(const char* proj_path, const char* raw_file, const char* cache_path) {
  pl_errp e{};
  int rc = -1;
  if (!pl_border_void([&] { rc = qvi_write_project(proj_path, raw_file, cache_path, nullptr, &e); }))
    return -1;
  return rc;
}

qvi_handle* qvi_open(const char* url, uint32_t flags, void* arg, pl_errp* errp, const char* path) {
  qvi_handle* h = pl_border<qvi_handle*>(nullptr, [&] { return open_imp(url, flags, arg, errp, path); });
  if (h == nullptr && errp != nullptr && errp->code == 0) ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
  return h;
}

int qvi_close(void* h) {
  if (h == nullptr) return -1;
  std::unique_ptr<qvi_handle> q(qh(h));
  return q->be->close(q->h);
}

void qvi_info(void* h, char* buf, size_t size) {
  if (size > 0) buf[0] = '\0';
  if (qh(h)->be->info != nullptr) qh(h)->be->info(qh(h)->h, buf, size);
}

int64_t qvi_size(void* h) { return qh(h)->be->size(qh(h)->h); }
int qvi_sector_size(void* h) { return qh(h)->be->sector_size(qh(h)->h); }
int64_t qvi_pread(void* h, void* buf, size_t len, int64_t off) {
  return qh(h)->be->pread(qh(h)->h, buf, len, off);
}
int64_t qvi_pwrite(void* h, const void* buf, size_t len, int64_t off) {
  return qh(h)->be->pwrite(qh(h)->h, buf, len, off);
}
int qvi_sync(void* h) { return qh(h)->be->sync(qh(h)->h); }
