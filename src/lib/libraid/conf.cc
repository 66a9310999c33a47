// The layout table, the option record's set-up from a layout name or a project's RAID keys, the
// project's RAID keys written back, the texts offered to a user interface, and the project's open.
#include "libconf/conf.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libblock/bd.h"
#include "libpal/basic/sort_strv.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vec.h"
#include "libraid/raid.h"

const raid_layout raid_layouts[RAID_LAYOUT_COUNT] = {
    {"jbod", "jbod", 100, 0},
    {"raid0", "raid0", 0, 0},
    {"raid1", "raid1", 1, 0},
    {"raid10", "raid10", 10, 0},
    {"raid4", "raid4", 4, 0},
    {"raid5_ls", "raid5_left-symmetric (default)", 5, 2},
    {"raid5_la", "raid5_left-asymmetric", 5, 0},
    {"raid5_ra", "raid5_right-asymmetric", 5, 1},
    {"raid5_rs", "raid5_right-symmetric", 5, 3},
    {"raid6_ls", "raid6_left-symmetric (default)", 6, 2},
    {"raid6_la", "raid6_left-asymmetric", 6, 0},
    {"raid6_ra", "raid6_right-asymmetric", 6, 1},
    {"raid6_rs", "raid6_right-symmetric", 6, 3},
};

int raid_init_option(const char* name, raid_opt* opt) {
  opt->level = -1;
  opt->layout = 2;
  for (const raid_layout& l : raid_layouts) {
    if (name != nullptr && strcasecmp(l.name, name) == 0) {
      opt->level = l.level;
      opt->layout = l.layout;
      opt->level_desc = l.desc;
      return 0;
    }
  }
  ERRP_SET(opt->errp, VERR_GENERAL_FAILURE, "invalid raid option: [%s]",
           name != nullptr ? name : "");
  return -1;
}

int raid_init_type_conf(conf_handle* conf, const char* path, const char* type, raid_opt* opt) {
  if (path != nullptr && path[0] == '/') {
    char dir[4096];
    str_safecopy2(dir, sizeof(dir), path);
    path_dirname(dir);
    str_safecopy2(opt->work_dir, sizeof(opt->work_dir), dir[0] != '\0' ? dir : "/");
  }
  if (type != nullptr && strcmp(type, "raid_raw") == 0) {
    opt->type = RAID_TYPE_RAW;
    opt->chunk = conf_get_size(conf, "raid_conf:chunk", 0x80000);
    const char* name = conf_get(conf, "raid_conf:type", CONF_NOT_EXIST_VAL);
    if (strcmp(name, CONF_NOT_EXIST_VAL) == 0) name = "";
    if (raid_init_option(name, opt) != 0) return -1;
  } else if (type != nullptr && strcmp(type, "raid_mdadm") == 0) {
    opt->type = RAID_TYPE_MDADM;
  } else {
    ERRP_SET(opt->errp, VERR_GENERAL_FAILURE, "unknown raid type [%s]",
             type != nullptr ? type : "");
    return -1;
  }
  if (conf_has_section(conf, "raid_dlist") != 0) {
    // A member's key is its slot: repeated placeholders stay where they stand.
    str_vector* v = conf_get_list_all(conf, "raid_dlist");
    if (v == nullptr) {
      ERRP_SET(opt->errp, VERR_GENERAL_FAILURE, "raid_dlist cannot be read");
      return -1;
    }
    strv_free(opt->disks);
    opt->disks = str_vector_dup_array(v);
    str_vector_free(v);
    if (opt->disks == nullptr) {
      ERRP_SET(opt->errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
  }
  return 0;
}

int raid_load_conf(const char* path, const char* type, raid_opt* opt) {
  conf_ptr conf(conf_load(path));
  if (!conf) {
    ERRP_SET(opt->errp, VERR_GENERAL_FAILURE, "conf_load [%s] error: %s", path,
             os_last_errno_str());
    return -1;
  }
  const char* t = conf_get(conf.get(), "base:type", "");
  if (type == nullptr || strcmp(t, type) != 0) {
    ERRP_SET(opt->errp, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", t);
    return -1;
  }
  return raid_init_type_conf(conf.get(), path, type, opt);
}

void raid_paths_relative(char** disks, const char* dir) {
  if (disks == nullptr || dir == nullptr) return;
  const size_t n = strlen(dir);
  if (n == 0) return;
  for (char** d = disks; *d != nullptr; ++d) {
    if (strncmp(*d, dir, n) != 0) continue;
    const char* rest = *d + n;
    if (*rest == '/' || *rest == '\\') ++rest;
    memmove(*d, rest, strlen(rest) + 1);
  }
}

namespace {

int save_conf(const char* path, const char* type, const char* layout, const char* chunk,
              char** disks, pl_errp* errp) {
  conf_ptr conf(conf_create_load(path));
  if (!conf) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "conf_create_load [%s] error: %s", path,
             os_last_errno_str());
    return -1;
  }
  if (conf_set(conf.get(), "base:type", type) != 0 ||
      (layout != nullptr && conf_set(conf.get(), "raid_conf:type", layout) != 0) ||
      (chunk != nullptr && conf_set(conf.get(), "raid_conf:chunk", chunk) != 0)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "conf_set [%s] error", path);
    return -1;
  }
  char** rel = strv_dup(disks);
  if (disks != nullptr && rel == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  char dir[4096];
  str_safecopy2(dir, sizeof(dir), path);
  path_dirname(dir);
  if (strcmp(dir, path) != 0) raid_paths_relative(rel, dir);
  const int rc = conf_set_list_string(conf.get(), "raid_dlist", rel);
  strv_free(rel);
  if (rc != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "conf_set_list_string [%s] error", path);
    return -1;
  }
  if (conf_save(conf.get()) != 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "conf_save [%s] error: %s", path, os_last_errno_str());
    return -1;
  }
  return 0;
}

// "|"-joined texts in static buffers of the given size, built once.
template <size_t N>
const char* joined(const char* raid_layout::*field) {
  static char buf[N];
  if (buf[0] == '\0') {
    std::string s;
    for (const raid_layout& l : raid_layouts) {
      if (!s.empty()) s += '|';
      s += l.*field;
    }
    str_safecopy2(buf, sizeof(buf), s.c_str());
  }
  return buf;
}

}  // namespace

int raid_save_mdadm_conf(const char* path, char** disks, pl_errp* errp) {
  return save_conf(path, "raid_mdadm", nullptr, nullptr, disks, errp);
}

int raid_save_raw_conf(const char* path, const char* layout, const char* chunk, char** disks,
                       pl_errp* errp) {
  return save_conf(path, "raid_raw", layout, chunk, disks, errp);
}

void raid_opt_free(raid_opt* opt) {
  strv_free(opt->disks);
  opt->disks = nullptr;
  os_free(opt->disk_info_text);
  opt->disk_info_text = nullptr;
}

raid_ctx* raid_project_open(const char* type, conf_handle* conf, const char* path, uint32_t flags,
                            const bd_caller* caller, pl_errp* errp) {
  // The record (a 4 KiB work directory) lives off the stack: a member may be a project whose
  // open comes back here.
  const std::unique_ptr<raid_opt> opt(new (std::nothrow) raid_opt());
  if (!opt) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  opt->flags = flags;
  opt->errp = errp;
  opt->name = path;
  opt->owner = caller != nullptr ? caller->mem : nullptr;
  opt->ops = *raid_bd_ops();
  opt->caller_arg = const_cast<bd_caller*>(caller);
  raid_ctx* r = nullptr;
  if (raid_init_type_conf(conf, path, type, opt.get()) == 0) r = raid_open(opt.get());
  raid_opt_free(opt.get());
  return r;
}

const char* raid_level_names() {
  return joined<256>(&raid_layout::name);
}
const char* raid_level_descs() {
  return joined<512>(&raid_layout::desc);
}

const char* raid_level_name(const char* text) {
  for (const raid_layout& l : raid_layouts) {
    if (text != nullptr && (strcasecmp(l.name, text) == 0 || strcasecmp(l.desc, text) == 0)) {
      return l.name;
    }
  }
  return text;
}

const char* raid_chunk_list() {
  return "512|1K|2K|4K|8K|16K|32K|64K|128K|256K|512K|1M|2M|4M";
}
const char* raid_mdadm_meta_list() {
  return "1.2";
}
