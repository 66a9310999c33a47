// Writing and reading stat lines, and the records and lines of the file-list jobs.
#include "librdir/misc.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/basic/pl_endian.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_conv_esc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_tbuf.h"
#include "libpal/string/str_tsv.h"
#include "librdir/mstat.h"

namespace {

constexpr uint32_t kKindMask = 0x1ff;  // a directory or file entry: low 9 bits 1 or 2
constexpr uint32_t kSecondMode = 0x800;
constexpr size_t kNameBuf = 4096 + 64;

// The attribute word of the listing: 0x80 ("normal") without a second mode, else a directory's or
// a file's default permissions.
uint32_t attr_word(uint32_t type) {
  if (!(type & kSecondMode)) return 0x80;
  return (type & kKindMask) == 1 ? 0x1ed : 0x1a4;
}

// Counts one dropped entry as a directory or a file.
void count_drop(const libdir_stat_opts* o, uint32_t type) {
  uint64_t* c = (type & kKindMask) == 1 ? o->dropped_dirs : o->dropped_files;
  if (c != nullptr) ++*c;
}

// Stores one extended attribute of entry as an entry of its own (line: "name\tX\tsize[\thash]").
void store_xattr(mstat* pool, const mstat_entry& entry, std::string& line) {
  char* aname = nullptr;
  char* stream = nullptr;
  char* ahash = nullptr;
  uint64_t asize = 0;
  const int n =
      str_scanf_sep_val(line.data(), "\t", 0, "str|str|u64|str", &aname, &stream, &asize, &ahash);
  if (n < 2) return;
  std::string name = entry.name != nullptr ? entry.name : "";
  name += "\\0";
  name += stream;
  name += "\\0";
  name += aname;
  name += "\\0\\0";
  mstat_entry a = entry;
  a.name = name.data();
  a.link = const_cast<char*>("");
  if ((entry.type & kKindMask) == 1) a.type = 2;
  a.size = asize;
  a.hash = n >= 4 ? ahash : nullptr;
  a.flags |= MSTAT_F_XATTR;
  (void)mstat_cp_alloc(pool, &a);
}

// One stat line into the pool: 0, 1 when the line was dropped, -1 when it is short.
int parse_line(std::string& line, const libdir_stat_opts* o, mstat* pool) {
  mstat_entry e{};
  char* xattrs = nullptr;
  const int n = str_scanf_sep_val(
      line.data(), "\t", 0, "str|str|x32|x32|x32|u64|x64|x64|x64|u32|u32|u64|x64|x64|x64|estr|str",
      &e.name, &e.link, &e.type, &e.mode, &e.attr, &e.size, &e.ctime, &e.mtime, &e.atime, &e.uid,
      &e.gid, &e.nlink, &e.reserved, &e.ino, &e.dev, &xattrs, &e.hash);
  if (e.type & kSecondMode) {
    e.uid = 0xffffffff;
    e.gid = 0xffffffff;
  }
  if (n < 16) {
    LOGE("rdir", "ret=%d error: ret<16", n);
    return -1;
  }
  if (o != nullptr && o->windows_target && libdir_stat_is_drop(e.name, e.type, e.mode)) {
    count_drop(o, e.type);
    return 1;
  }
  if (o != nullptr && o->find_hardlinks && e.nlink != 0 && (e.type & kKindMask) == 2) {
    const mstat_hl_key key{.a = e.dev, .b = e.ino, .c = e.reserved, .d = 0};
    if (const char* first = mstat_hl_find(o->hl, &key)) {
      e.flags |= MSTAT_F_HARDLINK;
      e.link = const_cast<char*>(first);
      e.size = 0;
    } else {
      char joined[kNameBuf];
      if (path_join_imp(joined, sizeof(joined), o->base != nullptr ? o->base : "", e.name) !=
          nullptr) {
        std::string stored = joined;
        stored += "\\0\\0";
        (void)mstat_hl_add(o->hl, &key, stored.c_str());
      }
    }
  }
  const bool hardlink = (e.flags & MSTAT_F_HARDLINK) != 0;
  const bool attrs_apply = !(e.type & kSecondMode) || !(e.type & (0x100 | 0x200));
  if (xattrs != nullptr && xattrs[0] != '\0' && !hardlink && attrs_apply) {
    std::string_view rest(xattrs);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string one(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!one.empty()) store_xattr(pool, e, one);
    }
  }
  std::string name = e.name != nullptr ? e.name : "";
  name += "\\0\\0";
  e.name = name.data();
  (void)mstat_cp_alloc(pool, &e);
  return 0;
}

}  // namespace

int librdir_stat_line(str_tbuf* line, const os_dirent* e, const char* prefix) {
  // One line per entry of a walk: the escape buffers live on the stack, not the heap.
  char name[LIBRDIR_ESC_BUF];
  char link[LIBRDIR_ESC_BUF];
  str_escape_tab_buf(e->name, name, LIBRDIR_ESC_BUF);
  str_escape_tab_buf(e->link, link, LIBRDIR_ESC_BUF);
  const char* xattr_raw = e->xattr_list != nullptr ? e->xattr_list : "";
  char* xattr = xattr_raw[0] != '\0' ? str_escape_tab_dup(xattr_raw) : nullptr;
  if (xattr_raw[0] != '\0' && xattr == nullptr) return -1;
  const os_stat_info& st = e->st;
  const int n = str_tbuf_appendf(
      line,
      "%s%s\t%s\t%x\t%x\t%x\t%lld\t%llx\t%llx\t%llx\t%u\t%u\t%lld\t%llx\t%llx\t%llx\t%s\t%s\n",
      prefix != nullptr ? prefix : "", name, link, st.type, st.mode,
      attr_word(st.type), static_cast<long long>(st.size),
      static_cast<unsigned long long>(st.ctime), static_cast<unsigned long long>(st.mtime),
      static_cast<unsigned long long>(st.atime), st.uid, st.gid, static_cast<long long>(st.nlink),
      0ULL, static_cast<unsigned long long>(st.ino), static_cast<unsigned long long>(st.dev),
      xattr != nullptr ? xattr : "", e->hash);
  os_free(xattr);
  return n < 0 ? -1 : 0;
}

int libdir_stat_is_drop(const char* name, uint32_t type, uint32_t mode) {
  if (name != nullptr && std::strchr(name, '\\') != nullptr) {
    LOGW("rdir", "[%s] Containing '\\' is not supported", name);
    return 1;
  }
  if (type == 3) {
    LOGW("rdir", "[%s] mode=0%o dev-type are not supported on Windows.",
         name != nullptr ? name : "", mode);
    return 1;
  }
  return 0;
}

int str_2_stat(const char* text, const libdir_stat_opts* opts, mstat* pool) {
  PL_ASSERT_T("rdir", pool != nullptr, "h!=NULL");
  std::string_view rest(text != nullptr ? text : "");
  return pl_border(-1, [&] {
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string line(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      if (parse_line(line, opts, pool) < 0) return -1;
    }
    return 0;
  });
}

// ---- File-list records ----

int libmfile_read_set_data_len_err(void* rec, uint32_t dlen, int open_err, int read_err) {
  PL_CHK_ASSERT_T("rdir", dlen <= RDIR_MAX_MLEN, "dlen <= RDIR_MAX_MLEN", -1);
  uint32_t head = dlen;
  if (open_err != 0) head |= RDIR_REC_OPEN_ERR;
  if (read_err != 0) head |= RDIR_REC_READ_ERR;
  pl_store_be32(static_cast<uint8_t*>(rec), head);
  return 0;
}

void libmfile_read_set_err(void* rec, int open_err, int32_t status) {
  auto* p = static_cast<uint8_t*>(rec);
  (void)libmfile_read_set_data_len_err(p, 4, open_err != 0, open_err == 0);
  pl_store_be32(p + RDIR_REC_HEAD, static_cast<uint32_t>(status));
}

int64_t libmfile_read_get_data_len_err(const void* rec, size_t avail, libmfile_rec* out) {
  *out = libmfile_rec{};
  const auto* p = static_cast<const uint8_t*>(rec);
  if (p == nullptr || avail < RDIR_REC_HEAD) return -1;
  const uint32_t head = pl_load_be32(p);
  out->open_err = (head & RDIR_REC_OPEN_ERR) != 0;
  out->read_err = (head & RDIR_REC_READ_ERR) != 0;
  out->head = head & RDIR_MAX_MLEN;
  const uint64_t need = RDIR_REC_HEAD + static_cast<uint64_t>(out->head);
  if (need > avail) return -1;
  if (out->open_err || out->read_err) {
    if (out->head != 4) return -1;
    out->status = static_cast<int32_t>(pl_load_be32(p + RDIR_REC_HEAD));
    return 8;
  }
  if (out->head != 0) {
    out->data = static_cast<uint8_t*>(os_malloc(out->head));
    if (out->data == nullptr) return -2;
    memcpy(out->data, p + RDIR_REC_HEAD, out->head);
  }
  return static_cast<int64_t>(need);
}

int libmfile_dir_line(char* out, size_t osize, const char* name, const os_file_attr* a) {
  const int n = snprintf(out, osize, "%s\t%x\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u", name, a->type,
                         a->mode, a->mode2, static_cast<unsigned long long>(a->ctime),
                         static_cast<unsigned long long>(a->mtime),
                         static_cast<unsigned long long>(a->atime), a->uid, a->gid);
  return n < 0 || static_cast<size_t>(n) >= osize ? -1 : n;
}

int libmfile_write_line(char* out, size_t osize, const char* name, const char* target,
                        const os_file_attr* a, const char* data) {
  const int n = snprintf(out, osize, "%s\t%s\t%x\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u\t%s", name,
                         target != nullptr ? target : "", a->type, a->mode, a->mode2,
                         static_cast<unsigned long long>(a->ctime),
                         static_cast<unsigned long long>(a->mtime),
                         static_cast<unsigned long long>(a->atime), a->uid, a->gid,
                         data != nullptr ? data : "");
  return n < 0 || static_cast<size_t>(n) >= osize ? -1 : n;
}

int libmfile_write_get_info(const char* text, int* kind, int* value, size_t* used) {
  const char* nl = strchr(text, '\n');
  const size_t len = nl != nullptr ? static_cast<size_t>(nl - text) : strlen(text);
  *used = len + 1;
  char line[64];
  int r = 0;
  if (len < sizeof line) {
    memcpy(line, text, len);
    line[len] = 0;
    int32_t k = 0, v = 0;
    r = str_scanf_sep_val(line, "\t", 0, "int|int", &k, &v);
    if (r == 2) {
      *kind = k;
      *value = v;
      return 0;
    }
  }
  LOGE("rdir", "ret=%d error: ret!=2\n", r);
  return -1;
}
