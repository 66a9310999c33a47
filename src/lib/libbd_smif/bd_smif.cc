// The "smif" driver: opens, reads, EWF writes and control codes over the format table.
#include "libbd_smif/bd_smif.h"

#include <libvmdk.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libbd_smif/smif_fd_io.h"
#include "libbd_smif/smif_format.h"
#include "libblock/bd.h"
#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/os/os_file_owner.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_conv_hex.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"

namespace {

constexpr const char* kTag = "block2";
constexpr const char* kPatterns =
    "*.000|*.001|*.vmdk|*.vhd|*.vhdx|*.s01|*.e01|*.ex01|*.qcow|*.qcow2|*.qcow3";
constexpr int kAccessRead = 1;
constexpr int kAccessWrite = 2;

int g_lib_state = 0;  // 0 table not filled, 1 ready, 2 failed

// The opener's record, copied at open (the record handed to the open does not outlive it).
struct smif_opener {
  bd_caller caller{};
  bool has_caller = false;
};

// One file of the image: the opener's confined open when it has one, else its path check (a
// nested path) and the OS layer. NULL with errp filled.
os_file* smif_file_open(const smif_opener& o, const char* path, uint32_t flags, pl_errp* errp) {
  if (o.has_caller) {
    const bd_caller& c = o.caller;
    if (c.open_file != nullptr) return c.open_file(c.check_user, path, flags, errp);
    if (c.path_check != nullptr && c.path_check(c.check_user, path, flags, 1, errp) != 0) {
      return nullptr;
    }
  }
  os_file* f = os_file_open(path, flags);
  if (f == nullptr) {
    const int eno = errno;
    ERRP_SET(errp, os_verr_get(eno), "%s", os_errno_msg(eno));
  }
  return f;
}

// Tells the opener of n descriptors a library holds beyond what the driver opened (it opens
// again, by name, what the driver opened): 0, or -1 with errp filled (the open is refused).
int lib_holds(const smif_opener& o, uint64_t n, pl_errp* errp) {
  if (!o.has_caller || o.caller.hold_fds == nullptr || n == 0) return 0;
  return o.caller.hold_fds(o.caller.check_user, n, errp) == 0 ? 0 : -1;
}

struct smif_priv {
  smif_h* h = nullptr;
  bool opened = false;  // the library's open succeeded (close is due)
  int debug = 0;
  int read_timeout = 15;
  std::string username;
  std::string password;
  const smif_format* fmt = nullptr;
  uint32_t flags = 0;
  std::unique_ptr<pl_md5_ctx> md5;    // EWF being written
  std::unique_ptr<pl_sha1_ctx> sha1;  // EWF being written
  int64_t written = 0;                // EWF being written: bytes so far (the tail)
  uint32_t bps = 0;                   // EWF being written: bytes per sector
  smif_opener opener;
  std::vector<qv::os_file_ptr> files;  // what the library reads: through handles, or by name
  intptr_t* io = nullptr;    // the one file's handle (libbfio) of a format that takes one
  intptr_t* pool = nullptr;  // VMDK extents, or the segments of a format that takes a pool
};

bool writable(uint32_t flags) {
  return (flags & (OS_PF_WO | OS_PF_RW)) != 0;
}

// "/proc/self/fd/N" of an open file: the library reopens exactly what the opener opened.
std::string fd_name(os_file* f) {
  return "/proc/self/fd/" + std::to_string(os_file_fd(f));
}

// Opens path through the opener and gives the name the library is to open. "" with errp filled.
std::string open_for_lib(smif_priv* p, const char* path, uint32_t flags, pl_errp* errp) {
  os_file* f = smif_file_open(p->opener, path, flags, errp);
  if (f == nullptr) return "";
  p->files.emplace_back(f);
  return fd_name(f);
}

// A library failure of an open step: the step's text at dbg, the trace at err, the short text
// into errp.
void lib_fail(const smif_format* f, smif_err** err, const char* step, pl_errp* errp) {
  LOGD(kTag, "%s", step);
  char trace[8192];
  LOGE(kTag, "--------------------------------------------\n");
  LOGE(kTag, "%s\n", smif_error_trace(f, err != nullptr ? *err : nullptr, trace, sizeof trace));
  LOGE(kTag, "--------------------------------------------\n");
  char text[4096];
  smif_error_text(f, err, text, sizeof text);
  ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", text[0] != '\0' ? text : step);
}

int smif_close_imp(smif_priv* p) {
  const smif_format* f = p->fmt;
  smif_err* err = nullptr;
  char trace[8192];
  if (p->opened && p->md5 && f->set_hash_value != nullptr) {
    // The format stores whole sectors (its media size is a sector count): a short last sector
    // is completed with zeros, which the digests cover like the data.
    if (p->bps != 0 && p->written % p->bps != 0) {
      const std::vector<uint8_t> pad(p->bps - static_cast<uint32_t>(p->written % p->bps), 0);
      if (f->write_at(p->h, pad.data(), pad.size(), p->written, &err) !=
          static_cast<ssize_t>(pad.size())) {
        LOGE(kTag, "pad write failed: %s\n", smif_error_trace(f, err, trace, sizeof trace));
        f->error_free(&err);
      }
      pl_md5_update(p->md5.get(), pad.data(), pad.size());
      pl_sha1_update(p->sha1.get(), pad.data(), pad.size());
    }
    uint8_t d[20];
    char hex[48];
    pl_md5_final(p->md5.get(), d);
    (void)str_bin_encode_hex(d, 16, hex, sizeof hex);
    if (f->set_hash_value(p->h, reinterpret_cast<const uint8_t*>("MD5"), 3,
                          reinterpret_cast<const uint8_t*>(hex), 32, &err) != 1) {
      LOGE(kTag, "set MD5 failed: %s\n", smif_error_trace(f, err, trace, sizeof trace));
      f->error_free(&err);
    }
    pl_sha1_final(p->sha1.get(), d);
    (void)str_bin_encode_hex(d, 20, hex, sizeof hex);
    if (f->set_hash_value(p->h, reinterpret_cast<const uint8_t*>("SHA1"), 4,
                          reinterpret_cast<const uint8_t*>(hex), 40, &err) != 1) {
      LOGE(kTag, "set SHA1 failed: %s\n", smif_error_trace(f, err, trace, sizeof trace));
      f->error_free(&err);
    }
  }
  if (p->h != nullptr) {
    if (p->opened && f->close(p->h, &err) != 0 && err != nullptr) {
      LOGE(kTag, "close failed: %s\n", smif_error_trace(f, err, trace, sizeof trace));
      f->error_free(&err);
    }
    if (f->handle_free(&p->h, &err) != 1 && err != nullptr) f->error_free(&err);
  }
  smif_fd_pool_free(&p->pool);
  smif_fd_io_free(&p->io);
  p->files.clear();
  pl_wipe(p->password.data(), p->password.size());
  return 0;
}

int bdrv_smif_close(void* priv) {
  std::unique_ptr<smif_priv> p(static_cast<smif_priv*>(priv));
  int rc = 0;
  if (!pl_border_void([&] { rc = smif_close_imp(p.get()); })) rc = -1;
  return rc;
}

// Opens a list of names (EWF or raw segments) through the opener.
bool open_list(smif_priv* p, char** names, int n, std::vector<std::string>* out, pl_errp* errp) {
  for (int i = 0; i < n; ++i) {
    std::string name = open_for_lib(p, names[i], OS_PF_RO, errp);
    if (name.empty()) return false;
    out->push_back(std::move(name));
  }
  return true;
}

// The VMDK extent files named by the descriptor, opened through the opener and handed to the
// library as a pool of handles over their descriptors, in the descriptor's order.
bool open_vmdk_extents(smif_priv* p, const char* path, smif_err** err, pl_errp* errp) {
  int count = 0;
  if (libvmdk_handle_get_number_of_extents(p->h, &count, err) != 1) return false;
  std::string dir = path;
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash == 0 ? 1 : slash);
  std::vector<os_file*> extents;
  for (int i = 0; i < count; ++i) {
    libvmdk_extent_descriptor_t* ed = nullptr;
    if (libvmdk_handle_get_extent_descriptor(p->h, i, &ed, err) != 1) return false;
    char name[4096] = {};
    const int r = libvmdk_extent_descriptor_get_utf8_filename(ed, reinterpret_cast<uint8_t*>(name),
                                                              sizeof name, err);
    (void)libvmdk_extent_descriptor_free(&ed, nullptr);
    if (r != 1) return false;
    const std::string full = name[0] == '/' ? std::string(name) : dir + "/" + name;
    os_file* f = smif_file_open(p->opener, full.c_str(), OS_PF_RO, errp);
    if (f == nullptr) return false;
    p->files.emplace_back(f);
    extents.push_back(f);
  }
  p->pool = smif_fd_pool_new(extents.data(), static_cast<int>(extents.size()));
  if (p->pool == nullptr) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "extent pool failed");
    return false;
  }
  return p->fmt->open_extents(p->h, p->pool, err) == 1;
}

// How a step of an open ended.
enum class open_step {
  done,        // the open goes on
  lib_failed,  // a library call failed: the step's text and the library's error are reported
  failed,      // the device's record is filled already (the opener's refusal, an option's text)
};

// What the steps of one open share: the record being filled, the device, the library's error
// and the text of the step whose library call comes next.
struct smif_opening {
  smif_priv* p;
  bd_dev* dev;
  smif_err* err = nullptr;
  const char* step = "handle_init failed\n";
};

// The format of the URL's path (into path, cleaned) when the library state and the access the
// format allows let it open. NULL with the device's record filled.
const smif_format* open_format(const char* url, const bd_open_arg* arg, char* path) {
  pl_errp* errp = &arg->dev->errp;
  if (g_lib_state != 1) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "libyal init failed\n");
    return nullptr;
  }
  if (url_get_path(url, path, URL_BUF_SIZE) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "no file path in the url");
    return nullptr;
  }
  (void)path_clean(path);
  const smif_format* f = smif_format_find(path);
  if (f == nullptr) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "libyal drv init failed\n");
    return nullptr;
  }
  const uint32_t access = arg->flags & 7;
  if (f->kind == SMIF_EWF) {
    if ((arg->flags & OS_PF_APPEND) != 0) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "This format does not support resume");
      return nullptr;
    }
    if (writable(arg->flags) && (arg->flags & OS_PF_CREAT) == 0) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "Only supports creating and writing files");
      return nullptr;
    }
  } else if (access != OS_PF_RO) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
    return nullptr;
  }
  return f;
}

// The private record with the opener and the URL's options ("read-timeout", "username",
// "password", "debug": kept with the handle, not used further).
std::unique_ptr<smif_priv> new_priv(const char* url, const bd_open_arg* arg, const smif_format* f) {
  auto p = std::make_unique<smif_priv>();
  p->fmt = f;
  p->flags = arg->flags;
  if (arg->caller != nullptr) {
    p->opener.caller = *arg->caller;
    p->opener.has_caller = true;
  }
  if (std::strchr(url, '?') != nullptr) {
    const int rt = url_get_query_int(url, "read-timeout", 0);
    if (rt != 0) p->read_timeout = rt;
    char v[4096];
    p->username = url_get_query_val(url, "username", "", v, sizeof v);
    p->password = url_get_query_val(url, "password", "", v, sizeof v);
    std::memset(v, 0, sizeof v);
    p->debug = url_get_query_int(url, "debug", 0);
  }
  return p;
}

// An EWF or raw segment set opened for reading: the library's glob names the segments, each is
// opened through the opener, and the library opens them by descriptor.
open_step open_segments(smif_opening& o, const char* path) {
  smif_priv* p = o.p;
  const smif_format* f = p->fmt;
  char** names = nullptr;
  int n = 0;
  bool ok;
  if (f->kind == SMIF_EWF) {
    o.step = "ewf_glob failed\n";
    ok = f->glob_ewf(path, std::strlen(path), 0, &names, &n, &o.err) == 1;
  } else {
    o.step = "smraw_glob failed\n";
    ok = f->glob_raw(path, std::strlen(path), &names, &n, &o.err) == 1;
  }
  if (!ok) return open_step::lib_failed;
  std::vector<std::string> lib_names;
  const bool opened = open_list(p, names, n, &lib_names, &o.dev->errp);
  (void)f->glob_free(names, n, nullptr);
  if (!opened) return open_step::failed;
  o.step = "handle_glob_open failed\n";
  if (f->open_pool != nullptr) {
    std::vector<os_file*> segs;
    for (const qv::os_file_ptr& s : p->files) segs.push_back(s.get());
    p->pool = smif_fd_pool_new(segs.data(), static_cast<int>(segs.size()));
    if (p->pool == nullptr) {
      ERRP_SET(&o.dev->errp, VERR_NO_MEMORY, "segment pool failed");
      return open_step::failed;
    }
    p->opened = f->open_pool(p->h, p->pool, kAccessRead, &o.err) == 1;
  } else {
    if (lib_holds(p->opener, lib_names.size(), &o.dev->errp) != 0) return open_step::failed;
    std::vector<char*> list;
    for (std::string& s : lib_names) list.push_back(s.data());
    p->opened =
        f->open_list(p->h, list.data(), static_cast<int>(list.size()), kAccessRead, &o.err) == 1;
  }
  if (!p->opened) return open_step::lib_failed;
  if (f->segments_incomplete == nullptr) return open_step::done;
  // A writer that was stopped leaves chunks without the tables and closing sections that place
  // them: the library would read zeros for acknowledged data, so the image is refused rather
  // than opened as if whole.
  o.step = "segment check failed\n";
  const int r = f->segments_incomplete(p->h, &o.err);
  if (r == 1) {
    ERRP_SET(&o.dev->errp, VERR_GENERAL_FAILURE,
             "The EWF image is incomplete: its closing sections are missing (its writer did not "
             "finish)");
    return open_step::failed;
  }
  return r == 0 ? open_step::done : open_step::lib_failed;
}

// The EWF writer's settings.
open_step ewf_write_setup(smif_opening& o, const char* url) {
  smif_priv* p = o.p;
  const smif_format* f = p->fmt;
  p->md5 = std::make_unique<pl_md5_ctx>();
  p->sha1 = std::make_unique<pl_sha1_ctx>();
  pl_md5_init(p->md5.get());
  pl_sha1_init(p->sha1.get());
  const uint32_t bps = o.dev->sector_size > 0 ? static_cast<uint32_t>(o.dev->sector_size) : 512;
  p->bps = bps;
  o.step = "set_bytes_per_sector failed\n";
  if (f->set_sector_size(p->h, bps, &o.err) != 1) return open_step::lib_failed;
  o.step = "ewf_set_maximum_segment_size failed\n";
  if (f->set_max_segment_size(p->h, 0, &o.err) != 1) return open_step::lib_failed;
  if (f->set_compression_method != nullptr && f->set_compression_method(p->h, 1, &o.err) != 1) {
    return open_step::lib_failed;
  }
  char level[64];
  (void)url_get_query_val(url, "pack_level", "0", level, sizeof level);
  if (std::strcmp(level, "0") != 0 && std::strcmp(level, "1") != 0 &&
      std::strcmp(level, "2") != 0) {
    ERRP_SET(&o.dev->errp, VERR_GENERAL_FAILURE, "url param %s=%s invalid", "pack_level", level);
    return open_step::failed;
  }
  if (f->set_compression_values(p->h, static_cast<int8_t>(level[0] - '0'), 1, &o.err) != 1) {
    return open_step::lib_failed;
  }
  struct header_row {
    const char* option;
    const char* header;
  };
  static constexpr header_row kHeaders[] = {
      {"case_number", "case_number"},
      {"evidence_number", "evidence_number"},
      {"description", "description"},
      {"examiner", "examiner_name"},
      {"ewf_notes", "notes"},
      {"acquiry_os_ver", "acquiry_operating_system"},
      {"acquiry_soft_ver", "acquiry_software_version"},
  };
  for (const header_row& r : kHeaders) {
    char value[4096];
    (void)url_get_query_val(url, r.option, "", value, sizeof value);
    if (value[0] == '\0') continue;
    o.step = "set_header_value failed\n";
    if (f->set_header_value(p->h, reinterpret_cast<const uint8_t*>(r.header), std::strlen(r.header),
                            reinterpret_cast<const uint8_t*>(value), std::strlen(value),
                            &o.err) != 1) {
      return open_step::lib_failed;
    }
  }
  const int64_t fsize = url_get_query_int64(url, "fsize", 0);
  LOGD(kTag, "fsize=%lld ###\n", static_cast<long long>(fsize));
  if (fsize > 0) {
    // A whole number of sectors, as the format counts them.
    const uint64_t media = (static_cast<uint64_t>(fsize) + bps - 1) / bps * bps;
    o.step = "set_media_size failed\n";
    if (f->set_media_size(p->h, media, &o.err) != 1) return open_step::lib_failed;
  }
  return open_step::done;
}

// Removes an EWF image of the name with every segment the EWF glob finds.
void ewf_remove_old(const smif_format* f, bd_open_arg* arg, const char* path) {
  char** names = nullptr;
  int n = 0;
  smif_err* err = nullptr;
  if (f->glob_ewf(path, std::strlen(path), 0, &names, &n, &err) == 1) {
    for (int i = 0; i < n; ++i) {
      if (bd_open_check_nested(arg, names[i], OS_PF_WO) == 0) (void)os_remove(names[i]);
    }
    (void)f->glob_free(names, n, nullptr);
  } else if (err != nullptr) {
    f->error_free(&err);
  }
  (void)os_remove(path);
}

// An EWF image opened for writing: an old image of the name goes, and the library creates the
// segments from the path without its extension (it adds the segments' own), in the directory
// the opener opened when it has a confined open.
open_step open_ewf_for_writing(smif_opening& o, bd_open_arg* arg, const char* url, char* path) {
  smif_priv* p = o.p;
  ewf_remove_old(p->fmt, arg, path);
  (void)path_remove_ext(path);
  std::string base = path;
  if (p->opener.has_caller && p->opener.caller.open_file != nullptr) {
    std::string dir = base;
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
    const std::string d = open_for_lib(p, dir.c_str(), OS_PF_RO, &o.dev->errp);
    if (d.empty()) return open_step::failed;
    base = d + "/" + (slash == std::string::npos ? base : base.substr(slash + 1));
  }
  // The library creates the segment it writes and holds it open.
  if (lib_holds(p->opener, 1, &o.dev->errp) != 0) return open_step::failed;
  char* list[] = {base.data()};
  o.step = "handle_glob_open failed\n";
  p->opened = p->fmt->open_list(p->h, list, 1, kAccessWrite, &o.err) == 1;
  if (!p->opened) return open_step::lib_failed;
  return ewf_write_setup(o, url);
}

// A format of one file (VMDK descriptor, VHD/VHDX, QCOW), opened through the opener.
open_step open_one_file(smif_opening& o, const char* path) {
  smif_priv* p = o.p;
  const std::string name = open_for_lib(p, path, OS_PF_RO, &o.dev->errp);
  if (name.empty()) return open_step::failed;
  o.step = "handle_open failed\n";
  if (p->fmt->open_io != nullptr) {
    p->io = smif_fd_io_new(p->files.back().get());
    if (p->io == nullptr) {
      ERRP_SET(&o.dev->errp, VERR_NO_MEMORY, "file handle failed");
      return open_step::failed;
    }
    p->opened = p->fmt->open_io(p->h, p->io, kAccessRead, &o.err) == 1;
  } else {
    if (lib_holds(p->opener, 1, &o.dev->errp) != 0) return open_step::failed;
    p->opened = p->fmt->open(p->h, name.c_str(), kAccessRead, &o.err) == 1;
  }
  return p->opened ? open_step::done : open_step::lib_failed;
}

// An image opened for reading: its size, then a VMDK's extent files, or the sector size where
// the format gives one.
open_step read_geometry(smif_opening& o, const char* path) {
  smif_priv* p = o.p;
  const smif_format* f = p->fmt;
  uint64_t size = 0;
  o.step = "get_msize failed\n";
  const bool sized = f->get_media_size(p->h, &size, &o.err) == 1;
  o.dev->size = static_cast<int64_t>(size);
  if (!sized) return open_step::lib_failed;
  if (f->kind == SMIF_VMDK) {
    o.step = "handle_openex failed\n";
    pl_errp ext{};
    if (open_vmdk_extents(p, path, &o.err, &ext)) return open_step::done;
    if (o.err != nullptr) return open_step::lib_failed;
    errp_set_from(&o.dev->errp, &ext);
    return open_step::failed;
  }
  if (f->get_sector_size == nullptr) return open_step::done;
  uint32_t bps = 0;
  o.step = "get_sector_size failed\n";
  if (f->get_sector_size(p->h, &bps, &o.err) != 1) return open_step::lib_failed;
  if (bps != 0) o.dev->sector_size = static_cast<int32_t>(bps);
  return open_step::done;
}

// The open: the format and the access it allows, the private record, the library's handle, the
// files of the image by kind, then (reading) the image's geometry. A failed step closes what the
// earlier ones opened.
void* smif_open_imp(const char* url, bd_open_arg* arg) {
  bd_dev* dev = arg->dev;
  auto path_buf = std::make_unique<char[]>(URL_BUF_SIZE);
  char* path = path_buf.get();
  const smif_format* f = open_format(url, arg, path);
  if (f == nullptr) return nullptr;
  std::unique_ptr<smif_priv> p = new_priv(url, arg, f);
  smif_opening o{.p = p.get(), .dev = dev};
  const bool write = f->kind == SMIF_EWF && writable(arg->flags);
  open_step s = f->handle_init(&p->h, &o.err) == 1 ? open_step::done : open_step::lib_failed;
  if (s == open_step::done) {
    if (write) {
      s = open_ewf_for_writing(o, arg, url, path);
    } else if (f->kind == SMIF_EWF || f->kind == SMIF_SMRAW) {
      s = open_segments(o, path);
    } else {
      s = open_one_file(o, path);
    }
  }
  if (s == open_step::done && !write) s = read_geometry(o, path);
  if (s != open_step::done) {
    if (s == open_step::lib_failed) lib_fail(f, &o.err, o.step, &dev->errp);
    (void)bdrv_smif_close(p.release());
    return nullptr;
  }
  dev->kind = write ? BD_KIND_FILE : BD_KIND_IMAGE;
  return p.release();
}

int bd_smif_probe(const char* url, uint32_t, void*) {
  if (url == nullptr || url_get_type(url) != URL_TYPE_FILE) return -1;
  auto path = std::make_unique<char[]>(URL_BUF_SIZE);
  if (url_get_path(url, path.get(), URL_BUF_SIZE) != 0) return -1;
  return pl_glob_imatch_list(path.get(), kPatterns) != 0 ? 0 : -1;
}

void* bdrv_smif_open(const char* url, bd_open_arg* arg) {
  void* p = pl_border<void*>(nullptr, [&] { return smif_open_imp(url, arg); });
  if (p == nullptr && arg->dev->errp.code == 0) ERRP_SET(&arg->dev->errp, VERR_NO_MEMORY, nullptr);
  return p;
}

int64_t bdrv_smif_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  auto* p = static_cast<smif_priv*>(priv);
  if (off < 0 || off >= dev->size) return 0;
  const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), dev->size - off));
  size_t done = 0;
  while (done < n) {
    smif_err* err = nullptr;
    const ssize_t r = p->fmt->read_at(p->h, static_cast<uint8_t*>(buf) + done, n - done,
                                      off + static_cast<int64_t>(done), &err);
    if (r < 0) {
      char text[4096];
      smif_error_text(p->fmt, &err, text, sizeof text);
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "%s", text);
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

int64_t bdrv_smif_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len) {
  auto* p = static_cast<smif_priv*>(priv);
  if (p->fmt->write_at == nullptr || !p->md5) {
    ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, nullptr);
    return -1;
  }
  // The library takes writes anywhere but stores only data that arrives in order.
  if (off != p->written) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "Only supports tail write data");
    return -1;
  }
  smif_err* err = nullptr;
  const ssize_t r = p->fmt->write_at(p->h, buf, len, off, &err);
  if (r < 0 || static_cast<size_t>(r) != len) {
    char trace[8192];
    LOGE(kTag, "%s\n", smif_error_trace(p->fmt, err, trace, sizeof trace));
    char text[4096];
    smif_error_text(p->fmt, &err, text, sizeof text);
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "%s", r < 0 ? text : "short write");
    return -1;
  }
  pl_md5_update(p->md5.get(), buf, len);
  pl_sha1_update(p->sha1.get(), buf, len);
  p->written += static_cast<int64_t>(len);
  dev->size = std::max(dev->size, p->written);
  return r;
}

int64_t bd_smif_size(bd_dev* dev, void*) {
  return dev->size;
}

int64_t bdrv_smif_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  auto* p = static_cast<smif_priv*>(priv);
  if (code == BD_CTL_FINISH) return 0;
  auto* kind = code == BD_CTL_ZKIND ? arg_of<uint32_t>(buf, len) : nullptr;
  if (kind != nullptr) {
    *kind = 0;
    return 0;
  }
  auto* fi = code == BD_CTL_FILE_INFO ? arg_of<os_file_info>(buf, len) : nullptr;
  if (fi != nullptr) {
    *fi = os_file_info{};
    fi->type = p->md5 ? BD_KIND_FILE : BD_KIND_IMAGE;
    fi->size = dev->size;
    fi->sector_size = static_cast<uint32_t>(dev->sector_size);
    std::snprintf(fi->model, sizeof(fi->model), "bd_type=%s", p->fmt->name);
    return 0;
  }
  ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, nullptr);
  return -1;
}

}  // namespace

const bd_drv bd_smif_drv = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = BD_DRV_SMIF,
    .user = nullptr,
    .name = "smif",
    .exts = nullptr,
    .flag = 0,
    .layer = 0,
    .caps = 0,
    .probe = bd_smif_probe,
    .open = bdrv_smif_open,
    .close = bdrv_smif_close,
    .read = bdrv_smif_read,
    .bdrv_readz = nullptr,
    .write = bdrv_smif_write,
    .bdrv_writez = nullptr,
    .size = bd_smif_size,
    .ioctl = bdrv_smif_ioctl,
    .exit = nullptr,
};

int bd_smif_register(pl_errp* errp) {
  static bool done = false;
  if (done) return 0;
  (void)libblock_init();
  done = true;
  if (g_lib_state == 0) g_lib_state = libyal_smif_init() == 0 ? 1 : 2;
  return bd_drv_register(&bd_smif_drv, errp);
}
